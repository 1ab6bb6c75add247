// Sanitizer options and reports for the programs the tests start.
#include "support/sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace fixtures {

// Each variable keeps the value this process was given and adds a suppressions entry. For example,
// LSAN_OPTIONS=detect_leaks=1 becomes "LSAN_OPTIONS=detect_leaks=1:suppressions=" followed by the
// lsan.supp path.
std::vector<std::string> sanitizerEnvironment() {
    const std::string dir = std::string(TEST_SOURCE_DIR) + "/sanitizers/";
    const struct {
        const char* name;
        const char* file;
    } runtimes[] = {{"LSAN_OPTIONS", "lsan.supp"}, {"UBSAN_OPTIONS", "ubsan.supp"}, {"TSAN_OPTIONS", "tsan.supp"}};
    std::vector<std::string> env;
    for (const auto& r : runtimes) {
        const char* given = std::getenv(r.name);
        // An unset or empty variable adds nothing, so the value never starts with a stray colon.
        std::string value = given && *given ? std::string(given) + ":" : "";
        env.push_back(std::string(r.name) + "=" + value + "suppressions=" + dir + r.file);
    }
    return env;
}

// The headlines the runtimes print: "ERROR: AddressSanitizer: ...", "ERROR: LeakSanitizer:",
// "WARNING: ThreadSanitizer: ...", "FATAL: ThreadSanitizer ...", "...Sanitizer: CHECK failed"
// and UBSan's "file:line:col: runtime error: ...".
static bool isHeadline(const std::string& line) {
    // UBSan lines do not contain "Sanitizer", so they are matched before that filter.
    if (line.find(": runtime error: ") != std::string::npos) return true;
    // Every other headline names a sanitizer, so a plain "ERROR: " line is not a report.
    if (line.find("Sanitizer") == std::string::npos) return false;
    for (const char* mark : {"ERROR: ", "WARNING: ", "FATAL: ", "CHECK failed"})
        if (line.find(mark) != std::string::npos) return true;
    return false;
}

// Scans err line by line. The first headline starts the report, which takes that line and up to 60
// lines after it.
std::string sanitizerReport(const std::string& err) {
    for (size_t start = 0; start < err.size();) {
        // A last line without a newline ends at err.size().
        const size_t end = std::min(err.find('\n', start), err.size());
        if (isHeadline(err.substr(start, end - start))) {
            size_t stop = end;
            // Each step moves stop to the end of the next line. The result leaves out the final
            // newline and stops early at the end of err.
            for (int lines = 0; lines < 60 && stop < err.size(); ++lines) stop = std::min(err.find('\n', stop + 1), err.size());
            return err.substr(start, stop - start);
        }
        // Steps past the newline; once end reaches err.size(), the loop ends.
        start = end + 1;
    }
    return "";
}

void expectNoSanitizerReport(const std::string& err, const std::string& what) {
    const std::string report = sanitizerReport(err);
    // ADD_FAILURE records a non-fatal failure, so the test goes on after the report is shown.
    if (!report.empty()) ADD_FAILURE() << "sanitizer report from " << what << ":\n" << report;
}

}  // namespace fixtures
