// Sanitizer reports from the programs the tests start: the runtime options that name the
// suppression files in tests/sanitizers/, and the check of a program's standard error that
// fails the test on any report. In a build without sanitizers nothing is ever reported.
#pragma once

#include <string>
#include <vector>

namespace fixtures {

// "NAME=value" assignments of LSAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS:
// the options this process was given, with the suppression files added after them.
std::vector<std::string> sanitizerEnvironment();

// The first sanitizer report in `err` (from its headline on, a few dozen lines), or empty.
std::string sanitizerReport(const std::string& err);

// Adds a test failure that shows the report, when `err` holds one; `what` names the run.
void expectNoSanitizerReport(const std::string& err, const std::string& what);

}  // namespace fixtures
