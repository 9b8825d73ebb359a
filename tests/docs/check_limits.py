#!/usr/bin/python3
"""Holds the limits that README.md and mtls-probe.1.in quote against
platform/limits.h, where each is defined.

Every quote of a time, a size in KiB or MiB, or a count of redirects, requests or
tickets in the two documents must be one of the phrases in QUOTES below and give
the value limits.h gives; a quote that no phrase covers fails too, so that a new
one is added here with the constant it comes from.

  check_limits.py [SOURCE_DIR]"""
import os
import re
import sys

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                         os.path.join(os.path.dirname(__file__), "..", ".."))


# --- limits.h ---------------------------------------------------------------------

def evaluate(expr):
    """The value of a constant's initialiser: a number (bytes, counts) or, for a
    std::chrono duration, seconds as a float."""
    expr = expr.strip()
    m = re.fullmatch(r"std::chrono::(seconds|milliseconds)\s*[{(](.*)[})]", expr, re.S)
    if m:
        n = evaluate(m.group(2))
        return n if m.group(1) == "seconds" else n / 1000.0
    m = re.fullmatch(r"(\d+)(ms|s)", expr)  # chrono literals
    if m:
        return int(m.group(1)) / (1000.0 if m.group(2) == "ms" else 1.0)
    # Integer arithmetic, with typed literals such as size_t{1} or int32_t{4}.
    arith = re.sub(r"\b(?:std::)?\w+\s*\{\s*(\d+)\s*\}", r"(\1)", expr)
    arith = re.sub(r"(\d+)(?:u|ul|ull|l|ll)\b", r"\1", arith, flags=re.I)
    arith = arith.replace("'", "")
    if not re.fullmatch(r"[\d\s*+\-<>()]+", arith):
        raise ValueError("cannot evaluate %r" % expr)
    return eval(arith)  # digits and operators only


def read_limits():
    """{name: (value, comment above it)} of every constant in platform/limits.h."""
    with open(os.path.join(SOURCE, "platform", "limits.h"), encoding="utf-8") as f:
        text = f.read()
    limits = {}
    decl = re.compile(r"((?:^[ \t]*//[^\n]*\n)*)[ \t]*inline constexpr\s+[\w:<>\s]+?\s+(k\w+)\s*"
                      r"(?:=\s*([^;]+)|\{([^}]*)\})\s*;", re.M)
    for m in decl.finditer(text):
        comment, name, init, braced = m.groups()
        if init is not None:
            expr = init
        else:
            # `std::chrono::seconds kTimeLimit{30}`: the type decides the unit.
            head = text[m.start(2) - 60:m.start(2)]
            unit = re.search(r"std::chrono::(seconds|milliseconds)\s*$", head)
            expr = "std::chrono::%s{%s}" % (unit.group(1), braced) if unit else braced
        limits[name] = (evaluate(expr), comment)
    return limits


# --- the documents ------------------------------------------------------------------

def plain_text(path):
    """The document as running text: roff requests and font changes taken out (for
    the manual), Markdown backquotes dropped, white space folded."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if path.endswith(".in"):
        lines = []
        for line in text.splitlines():
            if line.startswith(".\\\""):
                continue
            m = re.match(r"\.([A-Z]{1,2})\b ?(.*)", line)
            if m:
                line = m.group(2).replace('""', "\x00").replace('"', "").replace("\x00", '"')
                if m.group(1) in ("TH", "SH", "SS"):
                    line = "\n" + line
            lines.append(line)
        text = "\n".join(lines)
        text = re.sub(r"\\f[BIRP]", "", text)
        text = text.replace("\\-", "-").replace("\\e", "\\").replace("\\ ", " ")
    text = text.replace("`", "")
    return re.sub(r"\s+", " ", text)


def mib(n):
    for unit, size in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n % size == 0:
            return "%d %s" % (n // size, unit)
    return "%d bytes" % n


def secs(v):
    return "%g" % v


# A size or time quote, or a count of the things the limits bound: what must be
# covered by a QUOTES phrase.
ANY_QUOTE = re.compile(r"(?<![\w.])\d+(?: ?(?:KiB|MiB)\b| ms\b| seconds?\b|-second\b| s\b|s\b"
                       r"| (?:redirects|requests|tickets)\b)")
TIME = r"(?<![\w.])(\d+)(?: seconds?\b|-second\b| s\b|s\b)"

# (phrase: a regular expression over the plain text whose groups are quoted values,
#  what the groups must read, from the limits). A value is a text to equal, or a
#  function that says whether the quoted text is right.
QUOTES = [
    # The TLS 1.3 verdict wait.
    (r"larger of " + TIME + r" and (\d+) round trips",
     lambda L: [secs(L["kVerdictWait"]), str(L["kVerdictRoundTrips"])]),
    (r"More than (\d+) tickets",
     lambda L: [str(L["kMaxPostHandshakeMessagesInARow"])]),
    # Writing a close_notify, and the delay between the addresses of a name that
    # the dialer races.
    (r"close_notify gets at most " + TIME,
     lambda L: [secs(L["kCloseNotifyBudget"]) if "kCloseNotifyBudget" in L else None]),
    (r"(\d+) ms after the previous",
     lambda L: ["%g" % (L["kConnectAttemptDelay"] * 1000)]),
    # A node that answers nothing: each probe's limit and the request's.
    (r"at most " + TIME + r": " + TIME + r" for each TLS probe and " + TIME + r" for the request",
     lambda L: [secs(3 * L["kTimeLimit"]), secs(L["kTimeLimit"]), secs(L["kTimeLimit"])]),
    (r"costs " + TIME + r": (\d+) for each TLS probe and (\d+) for the request",
     lambda L: [secs(3 * L["kTimeLimit"]), secs(L["kTimeLimit"]), secs(L["kTimeLimit"])]),
    (r"the " + TIME + r" worst case", lambda L: [secs(3 * L["kTimeLimit"])]),
    # The outer timeout of the scripts: longer than that worst case.
    (r"timeout (\d+) mtls-probe", lambda L: [longer_than(3 * L["kTimeLimit"])]),
    (r"at most the " + TIME + r" of its timeout, so the loop takes at most " + TIME,
     lambda L: [longer_than(3 * L["kTimeLimit"])] * 2),
    # Sizes and counts of what a server sends, and the PEM files.
    (r"body of more than (\d+ [KM]iB)", lambda L: [mib(L["kMaxBodyBytes"])]),
    (r"chunk-size line of more than (\d+ [KM]iB)", lambda L: [mib(L["kMaxChunkLineBytes"])]),
    (r"trailer field of more than (\d+ [KM]iB)", lambda L: [mib(L["kMaxTrailerFieldBytes"])]),
    (r"trailers of more than (\d+ [KM]iB)", lambda L: [mib(L["kMaxTrailerSectionBytes"])]),
    (r"header section of more than (\d+ [KM]iB) or (\d+) fields",
     lambda L: [mib(L["kMaxHeaderBytes"]), str(L["kMaxHeaderFields"])]),
    (r"reply headers past (\d+ [KM]iB) or (\d+) fields",  # HTTP/2
     lambda L: [mib(L["kHttp2MaxHeaderListBytes"]), str(L["kHttp2MaxHeaderFields"])]),
    (r"file of more than (\d+ [KM]iB)", lambda L: [mib(L["kMaxFileBytes"])]),
    # Redirects: one chain holds at most this many requests.
    (r"(?:more than|up to|stopped after) (\d+) redirects", lambda L: [str(L["kMaxRedirectRequests"])]),
    (r"at most (\d+) requests", lambda L: [str(L["kMaxRedirectRequests"])]),
    # Every other time quoted is the one limit of connect, probe, keep-alive and
    # request.
    (TIME, lambda L: [secs(L["kTimeLimit"])]),
]


def longer_than(limit):
    return lambda quoted: float(quoted) > limit


DURATIONS, COMMENTS = set(), {}


def check(limits):
    values = {name: v for name, (v, _) in limits.items()}
    failures, skipped = [], set()
    for doc in ("README.md", "mtls-probe.1.in"):
        text = plain_text(os.path.join(SOURCE, doc))
        covered = [False] * len(text)
        for phrase, want in QUOTES:
            for m in re.finditer(phrase, text):
                if any(covered[m.start():m.end()]):
                    continue
                for i in range(m.start(), m.end()):
                    covered[i] = True
                try:
                    expected = want(values)
                except KeyError as e:
                    failures.append("%s: %r: platform/limits.h has no %s" % (doc, m.group(0), e))
                    continue
                for quoted, exp in zip(m.groups(), expected):
                    if exp is None:
                        skipped.add(phrase)
                    elif callable(exp):
                        if not exp(quoted):
                            failures.append("%s: %r: %s is too short" % (doc, m.group(0), quoted))
                    elif quoted != exp:
                        failures.append("%s: %r quotes %s where platform/limits.h gives %s" %
                                        (doc, m.group(0), quoted, exp))
        for m in ANY_QUOTE.finditer(text):
            if not all(covered[m.start():m.end()]):
                context = text[max(0, m.start() - 50):m.end() + 20]
                failures.append("%s: %r is a quote no phrase of check_limits.py checks: ...%s..." %
                                (doc, m.group(0), context))
    return failures, skipped


def main():
    limits = read_limits()
    for name, (v, comment) in limits.items():
        COMMENTS[name] = comment
    with open(os.path.join(SOURCE, "platform", "limits.h"), encoding="utf-8") as f:
        text = f.read()
    for name in limits:
        if re.search(r"(?:std::chrono::\w+|auto)\s+%s\b" % name, text):
            DURATIONS.add(name)
    failures, skipped = check(limits)
    for phrase in sorted(skipped):
        print("check_limits: not in platform/limits.h yet, not checked: %s" %
              phrase.replace(TIME, "N s"))
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("check_limits: README.md and mtls-probe.1.in quote platform/limits.h rightly")


if __name__ == "__main__":
    main()
