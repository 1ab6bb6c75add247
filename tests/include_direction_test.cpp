// The rooms' one direction of travel, read from the sources: analysis/ includes nothing of
// library/ or viewer/, and library/ nothing of viewer/. A path that climbs out of its folder
// ("../") counts as a way round the rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The path of a line's #include "...", else the empty text; includes of <...> are the system's.
std::string includedPath(const std::string& line) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') return "";
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || line[i] != '"') return "";
    const size_t end = line.find('"', i + 1);
    return end == std::string::npos ? "" : line.substr(i + 1, end - i - 1);
}

TEST(Rooms, IncludeOnlyTheRoomsBelowThem) {
    const fs::path root = fs::path(TEST_SOURCE_DIR).parent_path();
    const struct {
        const char* room;
        std::vector<std::string> above;
    } rooms[] = {{"analysis", {"library/", "viewer/"}}, {"library", {"viewer/"}}};
    size_t files = 0;
    for (const auto& r : rooms) {
        for (const auto& entry : fs::recursive_directory_iterator(root / r.room)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".c")) continue;
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                const std::string path = includedPath(line);
                if (path.empty()) continue;
                bool wrong = path.find("../") != std::string::npos;
                for (const std::string& above : r.above) wrong = wrong || path.rfind(above, 0) == 0;
                EXPECT_FALSE(wrong) << fs::relative(entry.path(), root).string() << ":" << number << ": " << line;
            }
        }
    }
    EXPECT_GT(files, 20u) << "the sources were not found under " << root;
}

}  // namespace
