// The check that fails an end-to-end test on a sanitizer report in the program's standard
// error: every runtime's headline is found, with the lines after it, and the viewer's usual
// noise (the sound library's probing, its own log lines) is not taken for one.
#include <gtest/gtest.h>

#include <string>

#include "support/sanitizers.h"

TEST(SanitizerReports, HeadlinesOfEveryRuntimeAndNothingElse) {
    const std::string before =
        "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default\n"
        "jack server is not running or cannot be started\n"
        "[library] cannot decode /songs/ERROR: broken.flac\n";
    const struct {
        const char* report;  // empty: none
        const char* firstLine;
    } cases[] = {
        {"", ""},
        {"=================================================================\n"
         "==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000014\n"
         "READ of size 4 at 0x602000000014 thread T0\n",
         "==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000014"},
        {"==4242==ERROR: AddressSanitizer: SEGV on unknown address 0x00009fff8026\n",
         "==4242==ERROR: AddressSanitizer: SEGV on unknown address 0x00009fff8026"},
        {"/src/analysis/tone.cpp:88:17: runtime error: signed integer overflow: 2147483647 + 1\n",
         "/src/analysis/tone.cpp:88:17: runtime error: signed integer overflow: 2147483647 + 1"},
        {"==================\nWARNING: ThreadSanitizer: data race (pid=27509)\n  Write of size 8\n",
         "WARNING: ThreadSanitizer: data race (pid=27509)"},
        {"FATAL: ThreadSanitizer CHECK failed: tsan_rtl.cpp:1 \"((0)) != (0)\"\n",
         "FATAL: ThreadSanitizer CHECK failed: tsan_rtl.cpp:1 \"((0)) != (0)\""},
        {"\n==77==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak of 48 byte(s)\n",
         "==77==ERROR: LeakSanitizer: detected memory leaks"},
        {"==77==AddressSanitizer CHECK failed: asan_allocator.cpp:1 \"((x)) != (0)\"\n",
         "==77==AddressSanitizer CHECK failed: asan_allocator.cpp:1 \"((x)) != (0)\""},
    };
    for (const auto& c : cases) {
        const std::string err = before + c.report + "[plovrane] after\n";
        const std::string report = fixtures::sanitizerReport(err);
        if (!*c.report) {
            EXPECT_EQ(report, "") << err;
            continue;
        }
        EXPECT_EQ(report.substr(0, report.find('\n')), c.firstLine) << err;
        // What follows the headline is kept: the stacks say where.
        EXPECT_NE(report.find("[plovrane] after"), std::string::npos) << report;
    }
}
