// The HTTP client lands here.
