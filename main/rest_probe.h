#pragma once
// The REST probe.
void testVekServer();
