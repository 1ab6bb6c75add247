// Video-service links and list caches against a stand-in yt-dlp written at test time: it
// records the words the shell handed it and plays back a canned listing and exit status.
// Covers link parameters, the command prefix, the exact listing command, the cache files,
// the log lines byte for byte, background refreshes and collectSongs end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "library/shell.h"
#include "library/youtube.h"
#include "support/fixtures.h"
#include "support/ytdlp.h"

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

namespace {

const std::string kTemplate = "%(id)s\t%(title)s";
const Words kListingWords = {"--flat-playlist", "--yes-playlist", "--no-warnings", "--print", kTemplate};

// Binary mode with truncation writes the bytes exactly as given and replaces any earlier content.
// The script's control files are made this way, and for most of them only their existence matters.
void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Polls up to 1000 times, 10 ms apart, which is about ten seconds. It then checks once more, so a
// condition that turns true during the last sleep still counts. It returns false only if done
// never held.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The list-cache name of a link without list= or v=, from an independent implementation of
// the same hash: libstdc++ hashes strings with 64-bit MurmurHash64A and this very seed.
std::string expectedUrlKey(const std::string& address) {
#if defined(__GLIBCXX__) && SIZE_MAX == UINT64_MAX && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // 24 bytes hold "url-", sixteen hex digits and the terminator (21 bytes). %016llx pads with
    // zeros, so the name before ".tsv" is always 20 characters.
    char key[24];
    std::snprintf(key, sizeof key, "url-%016llx",
                  static_cast<unsigned long long>(std::hash<std::string>{}(address)));
    return key;
#else
    (void)address;
    // An empty key means no reference hash here. LinksAreListedAndCachedUnderTheirCanonicalAddress
    // then checks only the shape of the name, and UrlKeyHash skips its hash loop.
    return {};
#endif
}

// Every test gets its own root holding the script folder (fake), an empty tools folder used as
// PATH, an empty home and a cache folder set through XDG_CACHE_HOME.
class YoutubeLists : public testing::Test {
protected:
    void SetUp() override {
        // A folder of its own for every run: one refresh per cache file and run of the program
        // holds across repeated runs of a test too.
        static int runs = 0;
        root = fixtures::tempDir(std::string("ytlists-") + testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 "-" + std::to_string(++runs));
        // shellQuote must turn the quote into '\'' here, which CommandPrefixLookup pins down.
        fake = root / "fake's bin";  // the prefix then holds a quote and a blank
        // Each run of the script takes the first N with no args.N, writes its words NUL-terminated
        // to args.N and then creates done.N. listing.N overrides listing for run N. drip prints
        // the listing a line every 0.1 s, endless repeats one line through yes, and trickle loops
        // the listing. hang sleeps 30 s and records the sleeper's pid. The status file gives the
        // exit status, 0 by default, and every run writes a warning to stderr.
        fs::create_directories(fake / "calls");
        fs::create_directories(root / "tools");
        fs::create_directories(root / "home");
        // Only absolute tool paths inside: PATH is a test folder that the cases fill.
        fixtures::writeStandInYtdlp(fake,
                   "#!/bin/sh\n"
                   "d=@CTL@\n"
                   "n=0\n"
                   "while [ -e \"$d/calls/args.$n\" ]; do n=$((n + 1)); done\n"
                   "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >\"$d/calls/args.$n\"\n"
                   ": >\"$d/calls/done.$n\"\n"
                   "if [ -f \"$d/listing.$n\" ]; then /bin/cat \"$d/listing.$n\"; "
                   "elif [ -f \"$d/drip\" ]; then while IFS= read -r l; do printf '%s\\n' \"$l\"; /bin/sleep 0.1; "
                   "done <\"$d/listing\"; "
                   "elif [ -f \"$d/listing\" ]; then /bin/cat \"$d/listing\"; fi\n"
                   "if [ -f \"$d/endless\" ]; then /usr/bin/yes \"$(/bin/cat \"$d/endless\")\"; fi\n"
                   "if [ -f \"$d/trickle\" ]; then while :; do /bin/cat \"$d/listing\"; /bin/sleep 0.1; done; fi\n"
                   "if [ -f \"$d/hang\" ]; then /bin/sleep 30 & echo $! >\"$d/sleeper\"; wait; fi\n"
                   "echo 'WARNING: stand-in noise on stderr' >&2\n"
                   "status=0\n"
                   "[ -f \"$d/status\" ] && read -r status <\"$d/status\"\n"
                   "exit \"$status\"\n");
        // PATH holds nothing but the tools folder, so the script works only because it names
        // /bin/cat, /bin/sleep and /usr/bin/yes by absolute path. A test can add a program to PATH
        // by writing a file into tools.
        setenv("PATH", (root / "tools").c_str(), 1);
        setenv("HOME", (root / "home").c_str(), 1);
        useCache("cache");
    }
    // Resetting the limits keeps a test that shortens the listing time limits from affecting later
    // tests. Removal errors are ignored.
    void TearDown() override {
        setYoutubeLimitsForTests(YoutubeLimits());
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Pointing XDG_CACHE_HOME at a new folder gives a test an empty cache, and lists() follows the
    // change.
    void useCache(const std::string& name) {
        cache = root / name;
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    }
    // This is where the list caches are expected to be. CacheFilesWriteAndRead asserts that
    // listCacheDir() returns this very path.
    fs::path lists() const { return cache / "tovasse" / "youtube" / "lists"; }
    // Both files are written every time, so a status left by an earlier call never carries over to
    // this listing.
    void listing(const std::string& bytes, int status = 0) {
        writeBytes(fake / "listing", bytes);
        writeBytes(fake / "status", std::to_string(status));
    }
    // The word lists of every finished recording so far, in run order.
    std::vector<Words> calls() const {
        std::vector<Words> all;
        // Counting stops at the first missing done.N. A run whose words are still being written is
        // therefore not counted, and after clearCalls numbering starts again at 0.
        for (int n = 0; fs::exists(fake / "calls" / ("done." + std::to_string(n))); ++n) {
            const std::string bytes = fixtures::readFile(fake / "calls" / ("args." + std::to_string(n)));
            Words words;
            // Every word the script wrote ends in a NUL, so the loop ends exactly at the end of
            // the bytes. An empty argument gives an empty word because its NUL follows the
            // previous one directly.
            for (size_t from = 0; from < bytes.size();) {
                const size_t nul = bytes.find('\0', from);
                words.push_back(bytes.substr(from, nul - from));
                from = nul + 1;
            }
            all.push_back(words);
        }
        return all;
    }
    // Clearing also restarts the script's run numbers, so a listing.N file counts runs from this
    // point on.
    void clearCalls() {
        fs::remove_all(fake / "calls");
        fs::create_directories(fake / "calls");
    }
    std::set<std::string> listFiles() const {
        std::set<std::string> names;
        std::error_code ec;
        // With the error_code overload, a lists folder that does not exist gives an empty set
        // instead of throwing. Only file names are kept.
        for (fs::directory_iterator it(lists(), ec), end; !ec && it != end; it.increment(ec))
            names.insert(it->path().filename().string());
        return names;
    }

    fs::path root, fake, cache;
};

// The cases with threads or time limits, run under ThreadSanitizer too.
class YoutubeListsConcurrency : public YoutubeLists {};

struct Captured {
    std::vector<std::string> result;
    std::string out, err;
};

// Both streams are captured around the one call so tests can compare its log text byte for byte.
// Stdout carries the progress and count lines, stderr the warnings.
Captured resolveCaptured(const std::string& link) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Captured c;
    c.result = resolveYoutube(link);
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// Expected on stdout right after the song count, for the cases marked tip in
// LinksAreListedAndCachedUnderTheirCanonicalAddress.
const std::string kTip =
    "[youtube] tip: this link is a single video. For a playlist, pass its list= link and put the URL\n"
    "          in quotes: an unquoted '&' cuts the URL in the shell.\n";

}  // namespace

TEST(YoutubeLinks, QueryParameters) {
    struct Case {
        std::string text, name, expected;
    };
    // These probe the length limit: a 64-character value is returned and a 65-character one gives
    // empty.
    const std::string id64(64, 'a'), id65(65, 'a');
    // As the cases show, a name counts only at the start of the text or of a query parameter,
    // never inside another name or after '#'. The value ends at '&' or '#'. It must be non-empty,
    // at most 64 characters, and made only of letters, digits, '-' and '_'. An invalid first match
    // gives empty rather than moving on to a later one.
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=abc&t=10", "v", "abc"},
        {"https://www.youtube.com/watch?dev=1&v=abc", "v", "abc"},  // the first v= follows the letter e
        {"v=abc", "v", "abc"},
        {"https://h/watch?v=abc#t=1", "v", "abc"},
        {"https://h/watch?v=abc&v=def", "v", "abc"},
        {"https://h/watch?vv=abc", "v", ""},
        {"https://h/#v=abc", "v", ""},
        {"https://h/watch?v=" + id64, "v", id64},
        {"https://h/watch?v=" + id65, "v", ""},
        {"https://h/playlist?list=PL1#top", "list", "PL1"},
        {"https://h/playlist?list=", "list", ""},
        {"https://h/playlist?list=a%20b", "list", ""},
        {"https://h/playlist?list=#x", "list", ""},
        {"https://h/p?xlist=PL1&list=PL2", "list", "PL2"},       // a later occurrence can count
        {"https://h/p?list=bad.id&list=PL2", "list", ""},        // but only the first that counts
        {"https://h/p?list=../../etc&v=x", "list", ""},
        {"https://h/p?list=a'b", "list", ""},
        {"https://h/p?list=a\nb", "list", ""},
        {"https://h/p?list=-_-", "list", "-_-"},
        {"", "v", ""},
    };
    // The text and name are streamed into each failure message so a failing case can be
    // identified.
    for (const Case& c : cases) EXPECT_EQ(queryParam(c.text, c.name), c.expected) << c.text << " / " << c.name;
}

TEST_F(YoutubeLists, CommandPrefixLookup) {
    // The helper files are not made executable, and a plain folder also passes. The expected
    // results therefore show that ytdlpCommand checks only that a path exists.
    auto dirWith = [&](const std::string& name, const std::vector<std::string>& programs) {
        const fs::path dir = root / name;
        fs::create_directories(dir);
        for (const std::string& p : programs) writeBytes(dir / p, "#!/bin/sh\n");
        return dir.string();
    };
    const std::string empty = dirWith("p-empty", {});
    const std::string ytdlp = dirWith("p-ytdlp", {"yt-dlp"});
    const std::string runtimes = dirWith("p-runtimes", {"node", "deno"});
    const std::string node = dirWith("p-node", {"node"});
    const std::string deno = dirWith("p-deno", {"deno"});
    const std::string localHome = (root / "localhome").string();
    fs::create_directories(root / "localhome" / ".local" / "bin");
    writeBytes(root / "localhome" / ".local" / "bin" / "yt-dlp", "");
    const std::string fakePath = (fake / "yt-dlp").string();
    // Single-quote shell quoting. The apostrophe becomes '\'', which closes the quote, adds an
    // escaped quote and opens a new quote.
    const std::string quotedFake = "'" + root.string() + "/fake'\\''s bin/yt-dlp'";
    // This is an ASSERT because several cases below expect exactly this quoted form.
    ASSERT_EQ(shellQuote(fakePath), quotedFake);
    const std::string folder = (root / "p-empty").string();
    // The fixture's home has no .local/bin, so the last fallback finds nothing there.
    const std::string homeNowhere = (root / "home").string();

    struct Case {
        const char* what;
        const char* env;  // TOVASSE_YTDLP, nullptr for unset
        std::string path, home, expected;
    };
    const std::string missing = (root / "no-such-yt-dlp").string();
    // The cases fix the lookup order. First comes TOVASSE_YTDLP when it names an existing path; a
    // missing or empty value falls through. Then the first yt-dlp on PATH, then ~/.local/bin. Only
    // node on PATH, with no deno, adds " --js-runtimes node", and it does so after a
    // variable-named program too. "None anywhere" gives an empty string.
    const Case cases[] = {
        {"named by the variable", fakePath.c_str(), empty, homeNowhere, quotedFake},
        {"named folder counts as existing", folder.c_str(), empty, homeNowhere, "'" + folder + "'"},
        {"missing name falls back to PATH", missing.c_str(), ytdlp, homeNowhere, "'" + ytdlp + "/yt-dlp'"},
        {"empty variable falls back to PATH", "", ytdlp, homeNowhere, "'" + ytdlp + "/yt-dlp'"},
        {"PATH before ~/.local/bin", nullptr, ytdlp, localHome, "'" + ytdlp + "/yt-dlp'"},
        {"~/.local/bin last", nullptr, empty, localHome, "'" + localHome + "/.local/bin/yt-dlp'"},
        {"none anywhere", nullptr, empty + ":" + runtimes, homeNowhere, ""},
        {"node alone adds the runtime", nullptr, ytdlp + ":" + node, homeNowhere,
         "'" + ytdlp + "/yt-dlp' --js-runtimes node"},
        {"node and deno add nothing", nullptr, runtimes + ":" + ytdlp, homeNowhere, "'" + ytdlp + "/yt-dlp'"},
        {"deno alone adds nothing", fakePath.c_str(), deno, homeNowhere, quotedFake},
        {"runtime also after the variable", fakePath.c_str(), node, homeNowhere, quotedFake + " --js-runtimes node"},
    };
    for (const Case& c : cases) {
        // Every case sets all three variables, so no case depends on what the one before left
        // behind.
        if (c.env)
            setenv("TOVASSE_YTDLP", c.env, 1);
        else
            unsetenv("TOVASSE_YTDLP");
        setenv("PATH", c.path.c_str(), 1);
        setenv("HOME", c.home.c_str(), 1);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ytdlpCommand(), c.expected) << c.what;
        // The lookup itself must print nothing on either stream, even when it finds nothing.
        EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "") << c.what;
    }
}

TEST_F(YoutubeLists, ListingCommandHandsEveryLinkOverAsOneWord) {
    // Each link below holds shell syntax that would run touch on this path if a shell read it. The
    // file must still be absent after every listing.
    const std::string marker = (root / "pwned").string();
    // Newlines, quotes, backticks, globs, option-like words and bytes that are not UTF-8 must all
    // reach yt-dlp unchanged.
    const std::string links[] = {
        "https://www.youtube.com/watch?v=abc&list=PL1&index=2",
        "https://x/$(touch " + marker + ")",
        "https://x/`touch " + marker + "`",
        "https://x/'; touch " + marker + "; '",
        "https://x/a b\nc;touch " + marker,
        "https://x/\"$HOME\"*?[a]~ | touch " + marker,
        "https://x/\\'\\ -o " + marker + " --exec touch",
        "https://x/\xC3\xA9\xFF",
    };
    // One listing serves every link, since the script's output does not depend on its arguments.
    listing("abc\tT\n");
    for (const std::string& link : links) {
        clearCalls();
        bool ok = false;
        testing::internal::CaptureStdout();
        // A quiet listing must leave stdout empty. ListingLines shows the line a non-quiet one
        // prints.
        const auto entries = listYoutube(link, true, &ok);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(ok) << link;
        EXPECT_EQ(entries, Words{"ytdl:abc\tT"});
        Words expected = kListingWords;
        expected.push_back(link);
        // The link has to arrive as one last word, byte for byte, after exactly the fixed listing
        // words.
        EXPECT_EQ(calls(), std::vector<Words>{expected}) << link;
    }
    EXPECT_FALSE(fs::exists(marker));

    // With node as the only runtime, the option comes right after the program.
    writeBytes(root / "tools" / "node", "");
    clearCalls();
    bool ok = false;
    listYoutube("https://x/y", true, &ok);
    Words expected = {"--js-runtimes", "node"};
    expected.insert(expected.end(), kListingWords.begin(), kListingWords.end());
    expected.push_back("https://x/y");
    EXPECT_EQ(calls(), std::vector<Words>{expected});
}

TEST_F(YoutubeLists, ListingLines) {
    const std::string big = "big\t" + std::string(2043, 'y');  // fills the line buffer exactly
    const std::string full = "ok\t" + std::string(2044, 'z');   // 2047 bytes, then its LF
    // Longer than one read of the pipe: still one line, and the look of a line in its title
    // past the buffer adds no song.
    const std::string huge = "huge\t" + std::string(6000, 'w') + "\tfake\tT";
    // Read together, the output and expected lines show the rules. CR characters before the line
    // end are dropped, and empty lines and lines with an empty id are skipped. Duplicate ids are
    // kept.
    std::string output;
    output += "abc\tTitle\r\n";
    // An id with no tab gets its id as its title, so "abc" becomes "ytdl:abc\tabc". A tab with
    // nothing after it keeps an empty title.
    output += "abc\n";
    output += "abc\t\n";
    output += "a b\tSpace in id\n";
    output += "\n";
    // Ids with a blank or longer than 64 characters are dropped; exactly 64 is kept.
    output += std::string(65, 'i') + "\tToo long id\n";
    output += std::string(64, 'i') + "\tLongest id\n";
    // These two exact titles are dropped. The lowercase "[private video]" two lines down is kept,
    // so the match is case-sensitive.
    output += "pv\t[Private video]\n";
    output += "dv\t[Deleted video]\n";
    output += "sv\t[private video]\n";
    output += "tt\tA\tB\r\r\n\n";
    output += "\tno id\n";
    // big fills the buffer with 2047 bytes and no line end. The rest of that physical line
    // ("nxt\tTail...") is discarded, not taken as a new entry.
    output += big + "nxt\tTail of a long line\n";
    output += full + "\n";
    output += huge + "\nfake\tT\n";
    // The explicit length keeps the NUL, and the entry keeps it too.
    output += std::string("nul\ta\0b\n", 8);
    // A last line with no line end still counts.
    output += "last\tNo line end";
    const Words expected = {
        "ytdl:abc\tTitle",
        "ytdl:abc\tabc",
        "ytdl:abc\t",
        "ytdl:" + std::string(64, 'i') + "\tLongest id",
        "ytdl:sv\t[private video]",
        "ytdl:tt\tA\tB",
        "ytdl:" + big,
        "ytdl:" + full,
        "ytdl:" + huge.substr(0, 2047),
        "ytdl:fake\tT",
        std::string("ytdl:nul\ta\0b", 12),
        "ytdl:last\tNo line end",
    };
    const std::string link = "https://x/list";
    // The same entries come back whatever the exit status. Only ok tells the two apart.
    for (int status : {0, 1}) {
        listing(output, status);
        bool ok = !status;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(listYoutube(link, false, &ok), expected) << status;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[youtube] listing https://x/list ...\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // yt-dlp's own noise is discarded
        EXPECT_EQ(ok, status == 0);
    }

    // Output with no usable line fails even with exit status 0.
    listing("a b\tnothing usable\n[Private video]\n", 0);
    bool ok = true;
    EXPECT_TRUE(listYoutube(link, true, &ok).empty());
    EXPECT_FALSE(ok);
}

TEST_F(YoutubeLists, MissingProgram) {
    // With the variable unset, PATH an empty folder and no ~/.local/bin under HOME, no program can
    // be found.
    unsetenv("TOVASSE_YTDLP");
    // Quiet mode hides the not-found message, but ok is false either way and stdout stays empty.
    for (bool quiet : {false, true}) {
        bool ok = true;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(listYoutube("https://x/a", quiet, &ok).empty());
        EXPECT_FALSE(ok);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  quiet ? "" : "[youtube] yt-dlp not found: install it (e.g. `pipx install yt-dlp`) to play https://x/a\n");
    }
    // resolveYoutube still reports a count of 0 on stdout, and it creates no cache file.
    const Captured c = resolveCaptured("https://www.youtube.com/watch?v=abc");
    EXPECT_TRUE(c.result.empty());
    EXPECT_EQ(c.out, "[youtube] 0 songs\n");
    EXPECT_EQ(c.err,
              "[youtube] yt-dlp not found: install it (e.g. `pipx install yt-dlp`) to play "
              "https://www.youtube.com/watch?v=abc\n");
    EXPECT_TRUE(listFiles().empty());
}

TEST_F(YoutubeLists, CacheFilesWriteAndRead) {
    // listCacheDir both names the folder and creates it, as the next two asserts require.
    const fs::path dir = listCacheDir();
    ASSERT_EQ(dir, lists());
    ASSERT_TRUE(fs::is_directory(dir));
    const fs::path file = dir / "list-PL1.tsv";
    const Words entries = {"ytdl:abc\tT1", "ytdl:xyz\tT2\twith tab", "ytdl:e\t"};
    // The file gets one line per entry with the "ytdl:" prefix removed. Tabs inside a title are
    // kept.
    writeListCache(file, entries);
    EXPECT_EQ(fixtures::readFile(file), "abc\tT1\nxyz\tT2\twith tab\ne\t\n");
    EXPECT_EQ(listFiles(), std::set<std::string>{"list-PL1.tsv"});  // the temporary file was renamed
    EXPECT_EQ(readListCache(file.string()), entries);

    const fs::path odd = dir / "odd.tsv";
    // Reading a cache drops empty lines, CRs, ids with blanks and ids of 65 characters. Unlike a
    // listing, an id with no title stays "ytdl:abc" with no title added. It also keeps a "[Deleted
    // video]" title.
    writeBytes(odd, "\nbad id\tx\nabc\n\r\nok\tTitle\r\n" + std::string(65, 'q') + "\tlong\n-\t[Deleted video]");
    EXPECT_EQ(readListCache(odd.string()), (Words{"ytdl:abc", "ytdl:ok\tTitle", "ytdl:-\t[Deleted video]"}));
    EXPECT_TRUE(readListCache((dir / "missing.tsv").string()).empty());
    EXPECT_TRUE(readListCache(dir.string()).empty());  // a folder reads as nothing

    // A line longer than the line buffer gives one entry, its start.
    const fs::path longLines = dir / "long.tsv";
    // Same buffer rule as a listing: 4 + 2043 = 2047 bytes are kept, and the rest of that line
    // ("nxt\tTail") is skipped.
    writeBytes(longLines, "big\t" + std::string(2043, 'y') + "nxt\tTail\nok\tShort\n");
    EXPECT_EQ(readListCache(longLines.string()), (Words{"ytdl:big\t" + std::string(2043, 'y'), "ytdl:ok\tShort"}));

    // A temporary file that cannot be created (no such folder): nothing is written.
    writeListCache(dir / "no-folder" / "list-X.tsv", {"ytdl:new\tNew"});
    EXPECT_FALSE(fs::exists(dir / "no-folder"));

    // A rename that fails leaves the target as it was, and no temporary file behind.
    const fs::path blocked = dir / "blocked.tsv";
    // A non-empty folder stands at the target path, so renaming the written temporary file onto it
    // cannot succeed.
    fs::create_directories(blocked / "inside");
    writeListCache(blocked, {"ytdl:new\tNew"});
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    // Besides the other files written by this test, nothing is listed: no ".tmp" file is left
    // behind.
    EXPECT_EQ(listFiles(), (std::set<std::string>{"blocked.tsv", "list-PL1.tsv", "long.tsv", "odd.tsv"}));
}

// A yt-dlp that never stops printing, or a huge list-cache file, gives at most 100000 songs
// out of at most 64 MiB, and says so; what it gave serves the run, and nothing is cached.
TEST_F(YoutubeLists, ListingsAndCachesStopAtTheCap) {
    const std::string link = "https://www.youtube.com/playlist?list=PLendless";
    const std::string stopped = "[youtube] stopped listing " + link + " at ";
    const std::string cap = ": at most 100000 songs or 64 MiB are taken\n";
    // With endless present, the script pipes yes, which repeats "abc\tT" without end.
    writeBytes(fake / "endless", "abc\tT");
    Captured r = resolveCaptured(link);
    EXPECT_EQ(r.result.size(), 100000u);
    EXPECT_EQ(r.result.back(), "ytdl:abc\tT");
    // The cut listing still serves the run, and its count goes to stdout while the reason goes to
    // stderr.
    EXPECT_EQ(r.out, "[youtube] listing " + link + " ...\n[youtube] 100000 songs\n");
    EXPECT_EQ(r.err, stopped + "100000 songs" + cap);
    EXPECT_TRUE(listFiles().empty());

    // Long lines reach the byte cap first; the line it cuts is not taken.
    const std::string line = "abc\t" + std::string(2996, 'x');  // 3001 bytes with its line end
    writeBytes(fake / "endless", line);
    bool ok = true;
    testing::internal::CaptureStderr();
    const Words entries = listYoutube(link, true, &ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a quiet listing says nothing
    // Reaching a cap makes the listing fail.
    EXPECT_FALSE(ok);
    // 64 MiB is 67108864 bytes. 67108864 / 3001 = 22362 whole lines, with 502 bytes left over. The
    // 22363rd line is cut by the cap and dropped. Each entry itself is also cut to 2047 bytes.
    EXPECT_EQ(entries.size(), (size_t(64) << 20) / 3001);
    EXPECT_EQ(entries.back(), "ytdl:" + line.substr(0, 2047));
    // Removing the switch keeps later script runs from printing forever.
    fs::remove(fake / "endless");

    std::string many;
    // Lines v0 to v99999 are exactly 100000 valid entries. The invalid line after them does not
    // count toward the cap.
    for (int i = 0; i < 100000; ++i) many.append("v").append(std::to_string(i)).append("\tT\n");
    const fs::path full = lists() / "list-full.tsv";
    writeBytes(full, many + "bad id\tnot a song\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(readListCache(full.string()).size(), 100000u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // exactly the cap: all of it, nothing said
    // A 100001st valid line makes the reader stop at the cap and warn on stderr.
    writeBytes(full, many + "over\tT\n");
    testing::internal::CaptureStderr();
    const Words read = readListCache(full.string());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[youtube] read the first 100000 songs of " + full.string() + cap);
    ASSERT_EQ(read.size(), 100000u);
    EXPECT_EQ(read.back(), "ytdl:v99999\tT");
}

TEST_F(YoutubeLists, LinksAreListedAndCachedUnderTheirCanonicalAddress) {
    const std::string two = "abc\tOne\r\nxyz\tTwo\n";
    const std::string one = "abc\tOnly\n";
    const std::string playlist = "https://www.youtube.com/playlist?list=PL123";
    struct Case {
        std::string link, output, address, file;  // file empty: the url- form of the address
        bool tip;
    };
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=abc&list=PL123&index=3#t=1", one, playlist, "list-PL123.tsv", false},
        {"https://www.youtube.com/playlist?list=PL123", two, playlist, "list-PL123.tsv", false},
        {"https://m.example/watch?list=PL123&v=abc", one, playlist, "list-PL123.tsv", false},
        {"https://www.youtube.com/watch?v=abc", one, "https://www.youtube.com/watch?v=abc", "video-abc.tsv", true},
        {"https://www.youtube.com/watch?v=abc", two, "https://www.youtube.com/watch?v=abc", "video-abc.tsv", false},
        {"https://youtu.be/abc", one, "https://youtu.be/abc", "", true},
        {"https://x/p?xlist=PL123", one, "https://x/p?xlist=PL123", "", false},  // list= inside xlist=
        {"https://x/p?xlist=PL9&list=PL123", two, "https://x/p?xlist=PL9&list=PL123", "list-PL123.tsv", false},
        {"https://x/p?list=bad.id&v=abc", one, "https://x/p?list=bad.id&v=abc", "video-abc.tsv", false},
        {"https://x/watch?v=abc&list=", one, "https://x/watch?v=abc&list=", "video-abc.tsv", false},
        {"https://x/p?list=../../../etc/passwd%00", one, "https://x/p?list=../../../etc/passwd%00", "", false},
        {"https://x/v=../../x", one, "https://x/v=../../x", "", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        // A new cache for each case means the one file found can only be this case's.
        useCache("cache-" + std::to_string(n++));
        listing(c.output);
        clearCalls();
        const Captured r = resolveCaptured(c.link);
        // The expected entries come from reading the listing file with readListCache. For these
        // outputs that reader and the listing parser agree line for line.
        const Words expected = readListCache((fake / "listing").string());
        EXPECT_EQ(r.result, expected);
        EXPECT_EQ(r.out, "[youtube] listing " + c.address + " ...\n[youtube] " + std::to_string(expected.size()) +
                             " songs\n" + (c.tip ? kTip : ""));
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(calls().size(), 1u);
        // yt-dlp is handed the canonical address, not the typed link.
        EXPECT_EQ(calls()[0].back(), c.address);
        const std::set<std::string> files = listFiles();
        ASSERT_EQ(files.size(), 1u);
        const std::string name = *files.begin();
        if (!c.file.empty()) {
            EXPECT_EQ(name, c.file);
        } else {
            // 24 characters are "url-", sixteen hex digits and ".tsv".
            ASSERT_EQ(name.size(), 24u);
            EXPECT_EQ(name.substr(0, 4), "url-");
            // The first non-hex character after "url-" must be the '.' at 20, so all sixteen
            // digits are lowercase hex.
            EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 4), 20u);
            const std::string key = expectedUrlKey(c.address);
            if (!key.empty()) {
                EXPECT_EQ(name, key + ".tsv");
            }
        }
        EXPECT_EQ(readListCache((lists() / name).string()), expected);
    }
    // Nothing was ever created outside the list folders.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        const bool inside = path.find("/tovasse/youtube") != std::string::npos || path.find("/fake's bin") != std::string::npos;
        if (!inside) {
            EXPECT_TRUE(fs::is_directory(entry.path())) << path;
        }
    }
}

TEST_F(YoutubeLists, UrlKeyHash) {
    listing("abc\tA\nxyz\tB\n");
    // Names written by earlier runs must still be found: fixed values first.
    const std::pair<std::string, std::string> fixed[] = {{"https://youtu.be/abc", "url-3a67242247266a2c.tsv"},
                                                         {"https://a", "url-73f2b2bf0e1730e6.tsv"}};
    int n = 0;
    for (const auto& [link, name] : fixed) {
        useCache("fixed-" + std::to_string(n++));
        resolveCaptured(link);
        EXPECT_EQ(listFiles(), std::set<std::string>{name}) << link;
    }
    if (expectedUrlKey("x").empty()) GTEST_SKIP() << "no reference hash on this platform";
    std::string link = "https://";
    for (int tail = 0; tail < 10; ++tail) {  // every block tail length, and two full blocks
        link += char('a' + tail);
        useCache("cache-" + std::to_string(tail));
        resolveCaptured(link);
        EXPECT_EQ(listFiles(), std::set<std::string>{expectedUrlKey(link) + ".tsv"}) << link;
    }
}

TEST_F(YoutubeLists, FailedListingsAreUsedButNotCached) {
    const std::string link = "https://www.youtube.com/playlist?list=PLf";
    // Exit status 1: both entries still serve the run, but no cache file is written.
    listing("abc\tOne\nxyz\tTwo\n", 1);
    Captured r = resolveCaptured(link);
    EXPECT_EQ(r.result, (Words{"ytdl:abc\tOne", "ytdl:xyz\tTwo"}));
    EXPECT_EQ(r.out, "[youtube] listing " + link + " ...\n[youtube] 2 songs\n");
    EXPECT_TRUE(listFiles().empty());

    // That line's id contains blanks, so nothing is usable and nothing is cached.
    listing("nothing usable here\n");
    r = resolveCaptured(link);
    EXPECT_TRUE(r.result.empty());
    EXPECT_EQ(r.out, "[youtube] listing " + link + " ...\n[youtube] 0 songs\n");
    EXPECT_TRUE(listFiles().empty());

    // A cache folder that cannot be made: the listing still serves this run.
    writeBytes(root / "not-a-folder", "x");
    useCache("not-a-folder");
    listing("abc\tOne\n");
    r = resolveCaptured(link);
    EXPECT_EQ(r.result, Words{"ytdl:abc\tOne"});
    EXPECT_EQ(r.out, "[youtube] listing " + link + " ...\n[youtube] 1 songs\n");
    // The file standing in the way must be left untouched.
    EXPECT_EQ(fixtures::readFile(root / "not-a-folder"), "x");
}

TEST_F(YoutubeLists, CachedListServesTheRunAndIsRefreshedForTheNext) {
    const std::string link = "https://www.youtube.com/watch?v=zzz&list=PLr";
    const std::string address = "https://www.youtube.com/playlist?list=PLr";
    const fs::path file = lists() / "list-PLr.tsv";
    listing("abc\tOne\nxyz\tTwo\n");
    // The first resolve lists the link and writes the cache file.
    resolveCaptured(link);
    ASSERT_EQ(fixtures::readFile(file), "abc\tOne\nxyz\tTwo\n");

    clearCalls();
    // The refresh will list three songs, but this run must be served the two already cached.
    listing("abc\tOne\nxyz\tTwo\nnew\tThree\n");
    Captured r = resolveCaptured(link);
    EXPECT_EQ(r.result, (Words{"ytdl:abc\tOne", "ytdl:xyz\tTwo"}));
    EXPECT_EQ(r.out, "[youtube] 2 songs (cached list of " + address + ", refreshing it for next time)\n");
    EXPECT_EQ(r.err, "");
    // The refresh runs in the background, so the test polls until the file holds the new list.
    ASSERT_TRUE(waitFor([&] { return fixtures::readFile(file) == "abc\tOne\nxyz\tTwo\nnew\tThree\n"; }));
    Words expected = kListingWords;
    expected.push_back(address);
    // Exactly one refresh ran, listing the canonical address.
    EXPECT_EQ(calls(), std::vector<Words>{expected});
    EXPECT_EQ(listFiles(), std::set<std::string>{"list-PLr.tsv"});

    // Resolved again in this run: the file's new list, and no second refresh of that file.
    r = resolveCaptured("https://www.youtube.com/playlist?list=PLr");
    EXPECT_EQ(r.result.size(), 3u);
    EXPECT_EQ(r.out, "[youtube] 3 songs (cached list of " + address + ", refreshing it for next time)\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls().size(), 1u);

    // A refresh whose listing fails leaves the file as it was and says nothing.
    const fs::path other = lists() / "video-vvv.tsv";
    // A different file, video-vvv.tsv, which has not been refreshed yet in this process.
    writeListCache(other, {"ytdl:vvv\tKept"});
    clearCalls();
    listing("vvv\tReplaced\n", 2);
    r = resolveCaptured("https://www.youtube.com/watch?v=vvv");
    EXPECT_EQ(r.result, Words{"ytdl:vvv\tKept"});
    EXPECT_EQ(r.out,
              "[youtube] 1 songs (cached list of https://www.youtube.com/watch?v=vvv, refreshing it for next time)\n");
    // The test first waits for the refresh to start and then gives it time to finish, so the check
    // below sees the file after the failed listing.
    ASSERT_TRUE(waitFor([&] { return calls().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fixtures::readFile(other), "vvv\tKept\n");
}

TEST_F(YoutubeLists, EntryForBareId) {
    useCache("fresh");
    // Invalid ids give an empty entry without touching the cache folder.
    for (const std::string& bad : {std::string("a.b"), std::string(), std::string(65, 'a'), std::string("../x")})
        EXPECT_EQ(youtubeEntryForId(bad), "") << bad;
    EXPECT_FALSE(fs::exists(cache));  // no folder for an invalid id

    // With no cache entry, the id serves as its own title, and the lists folder is created.
    EXPECT_EQ(youtubeEntryForId("abc"), "ytdl:abc\tabc");
    ASSERT_TRUE(fs::is_directory(lists()));
    writeBytes(lists() / "list-A.tsv", "abcd\tLonger id\nabc\tSome title\ttabbed\n");
    writeBytes(lists() / "list-B.tsv.tmp", "tmp\tFrom a temporary file\n");
    writeBytes(lists() / "notes.txt", "txt\tFrom another file\n");
    writeBytes(lists() / "hand.tsv", "hand\n\nbad id\tx\n");
    fs::create_directory(lists() / "folder.tsv");
    // Only whole ids in .tsv files match, and only lines that have a title. "abcd" is not found
    // through "abc", and ".tsv.tmp" and ".txt" files are not read. A folder named .tsv does not
    // stop the search.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "ytdl:abc\tSome title\ttabbed"},
        {"abcd", "ytdl:abcd\tLonger id"},
        {"ab", "ytdl:ab\tab"},
        {"tmp", "ytdl:tmp\ttmp"},
        {"txt", "ytdl:txt\ttxt"},
        {"hand", "ytdl:hand\thand"},  // a line without a title never matches
    };
    for (const auto& [id, entry] : cases) EXPECT_EQ(youtubeEntryForId(id), entry) << id;
}

TEST_F(YoutubeLists, CollectSongsWithLinksAndIds) {
    const std::string address = "https://www.youtube.com/playlist?list=PLx";
    const fs::path file = lists() / "list-PLx.tsv";
    listing("v1\tFirst\nv2\tSecond\n");
    // Run 0 reads listing. Run 1 is the background refresh started by the second link, and it
    // reads listing.1.
    writeBytes(fake / "listing.1", "v1\tFirst\nv2\tSecond\nv3\tThird\n");  // what the refresh lists
    std::vector<SongEntry> songs;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The first link is listed and cached, giving v1 and v2. The bare id zz takes its id as its
    // title and "bad id" is dropped. The last link is served from the new cache and starts the
    // refresh.
    collectSongs(songs, {"https://www.youtube.com/watch?v=v1&list=PLx", "ytdl:v2\ttyped title", "ytdl:bad id",
                         "ytdl:zz", "ytdl:v1", address});
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Each id appears once, in first-seen order. The typed title, the bare v1 and the second link
    // add no songs.
    EXPECT_EQ(songs, (std::vector<SongEntry>{"ytdl:v1\tFirst", "ytdl:v2\tSecond", "ytdl:zz\tzz"}));
    EXPECT_EQ(out, "[youtube] listing " + address + " ...\n[youtube] 2 songs\n[youtube] 2 songs (cached list of " +
                       address + ", refreshing it for next time)\n");
    EXPECT_EQ(err, "");
    ASSERT_TRUE(waitFor([&] { return fixtures::readFile(file) == "v1\tFirst\nv2\tSecond\nv3\tThird\n"; }));
    EXPECT_EQ(calls().size(), 2u);
}

// Two writers of one list cache at the same moment (two viewers refreshing one playlist)
// each write a temporary file of their own: a reader only ever sees one whole list.
TEST_F(YoutubeListsConcurrency, WritersOfOneCacheNeverMixTheirLists) {
    const fs::path file = listCacheDir() / "list-PLshared.tsv";
    // Two 300-line lists with different prefixes (a and b), so any mix of the two differs from
    // both texts.
    Words lists[2];
    std::string texts[2];
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 300; ++i) {
            const std::string line = std::string(1, char('a' + w)).append(std::to_string(i)).append("\tSong");
            lists[w].push_back("ytdl:" + line);
            texts[w] += line + "\n";
        }
    // The file starts as a whole list 0, so even the first read has something complete to find.
    writeListCache(file, lists[0]);
    std::atomic<int> writing{2};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int n = 0; n < 300; ++n) writeListCache(file, lists[w]);
            --writing;
        });
    int reads = 0, mixed = 0;
    // The reader keeps going while any writer runs, and makes at least 100 reads in all.
    while (writing > 0 || reads < 100) {
        const std::string text = fixtures::readFile(file);
        ++reads;
        if (text != texts[0] && text != texts[1]) ++mixed;
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
    // Once both writers are done, no temporary file may be left.
    EXPECT_EQ(listFiles(), std::set<std::string>{"list-PLshared.tsv"});
}

// A listing that goes silent, or that never ends, is ended and fails like any other: what it
// printed serves this run and nothing is cached. One that prints slowly but steadily within
// its time is left to finish. The stall limit is 30 times the 0.1 s between two lines, so
// that a loaded machine keeps the steady listing alive, and the steady one goes on for twice
// that limit; only the time limit can end the endless one.
TEST_F(YoutubeListsConcurrency, SilentOrEndlessListingIsEndedAsFailed) {
    YoutubeLimits limits;
    // The hang case prints one line and then goes silent for 30 s, well past the 3 s stall limit.
    limits.listingStallSeconds = 3;
    limits.listingSeconds = 120;
    setYoutubeLimitsForTests(limits);
    const std::string link = "https://www.youtube.com/playlist?list=PLhang";
    listing("abc\tOne\n");
    writeBytes(fake / "hang", "");
    Captured r = resolveCaptured(link);
    EXPECT_EQ(r.result, Words{"ytdl:abc\tOne"});
    EXPECT_EQ(r.out, "[youtube] listing " + link + " ...\n[youtube] 1 songs\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(listFiles().empty());
    // The script recorded the pid of the sleep it started. The test expects that process to end
    // once the listing is ended.
    const int sleeper = std::stoi(fixtures::readFile(fake / "sleeper"));
    EXPECT_TRUE(fixtures::processEnds(sleeper)) << "the hanging yt-dlp was not ended";
    fs::remove(fake / "hang");

    // Never silent, never done: its time limit ends it.
    limits.listingStallSeconds = 120;
    limits.listingSeconds = 3;
    setYoutubeLimitsForTests(limits);
    writeBytes(fake / "trickle", "");
    bool ok = true;
    const Words some = listYoutube(link, true, &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(some.empty());
    fs::remove(fake / "trickle");

    limits.listingStallSeconds = 3;
    limits.listingSeconds = 120;
    setYoutubeLimitsForTests(limits);
    writeBytes(fake / "drip", "");
    std::string lines;
    Words expected;
    for (int i = 0; i < 60; ++i) {
        lines += "id" + std::to_string(i) + "\tSong\n";
        expected.push_back("ytdl:id" + std::to_string(i) + "\tSong");
    }
    listing(lines);
    // ok still holds false from the trickle call, so this success has to set it to true.
    EXPECT_EQ(listYoutube(link, true, &ok), expected);
    EXPECT_TRUE(ok);
}
