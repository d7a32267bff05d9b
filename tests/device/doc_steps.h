// Steps a document gives, taken from it as a reader copies them: the code
// block between the lines `<!-- NAME -->` and `<!-- /NAME -->` of a
// Markdown file, or every block of a section, the four-space indent
// removed.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace doc_steps {

// "" when the file has no such block.
inline std::string block(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    const std::string open = "<!-- " + name + " -->", close = "<!-- /" + name + " -->";
    std::string line, text;
    bool inside = false;
    while(std::getline(in, line)) {
        if(line == open) {
            inside = true;
        } else if(line == close) {
            return text;
        } else if(inside) {
            text += (line.rfind("    ", 0) == 0 ? line.substr(4) : line) + "\n";
        }
    }
    return "";
}

// A command block of a document, as a reader copies it (indent removed),
// and the text of the HTML comment (`<!-- TEXT -->`) on the line before it,
// which says where it runs; "" when there is none.
struct Step {
    std::string where;
    std::string text;
};

// Every command block (lines indented four spaces) of the section that
// starts at the line `heading`, to the next heading of its level or above,
// in the document's order.
inline std::vector<Step> section_steps(const std::string& path, const std::string& heading) {
    std::ifstream in(path);
    const std::string level = heading.substr(0, heading.find(' ') + 1);
    std::vector<Step> steps;
    std::string line, before;
    bool inside = false, in_block = false;
    while(std::getline(in, line)) {
        if(!inside) {
            inside = line == heading;
            continue;
        }
        const size_t hashes = line.find_first_not_of('#');
        if(hashes > 0 && hashes != std::string::npos && hashes <= level.size() - 1 && line[hashes] == ' ') break;
        if(line.rfind("    ", 0) == 0) {
            if(!in_block) {
                const bool comment = before.rfind("<!-- ", 0) == 0 && before.size() > 9 &&
                                     before.compare(before.size() - 4, 4, " -->") == 0;
                steps.push_back({comment ? before.substr(5, before.size() - 9) : "", ""});
            }
            steps.back().text += line.substr(4) + "\n";
            in_block = true;
        } else {
            in_block = false;
        }
        before = line;
    }
    return steps;
}

// The whole file.
inline std::string text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The entries of `run_dir` that the device README's table of run files
// does not name.
inline std::vector<std::string> unlisted_run_files(const std::string& run_dir) {
    const std::string table = text(K37_SOURCE_DIR "/platform/device/README.md");
    std::vector<std::string> unlisted;
    for(const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(run_dir)) {
        const std::string name = e.path().filename().string();
        if(table.find("`" + name + "`") == std::string::npos) unlisted.push_back(name);
    }
    return unlisted;
}

// The files of `run_dir` whose mode is not the one the device README's
// table of run files gives them: mode 0600 where the row says so, else 0644
// less `umask` (the umask the device was started with). Sockets are left out.
inline std::vector<std::string> run_files_unlike_their_rows(const std::string& run_dir, mode_t umask) {
    std::ifstream in(K37_SOURCE_DIR "/platform/device/README.md");
    std::vector<std::string> unlike;
    for(std::string row; std::getline(in, row);) {
        if(row.rfind("| `", 0) != 0) continue;
        const std::string names = row.substr(0, row.find('|', 1));
        const mode_t wanted = row.find("mode 0600") != std::string::npos ? 0600 : (0644 & ~umask);
        for(size_t open = names.find('`'); open != std::string::npos;) {
            const size_t close = names.find('`', open + 1);
            if(close == std::string::npos) break;
            const std::string name = names.substr(open + 1, close - open - 1);
            open = names.find('`', close + 1);
            struct stat st {};
            if(lstat((run_dir + "/" + name).c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) continue;
            const mode_t mode = st.st_mode & 07777;
            if(!S_ISREG(st.st_mode) || mode != wanted) {
                char text[160];
                std::snprintf(text, sizeof text, "%s: mode %04o, its row says %04o", name.c_str(),
                    static_cast<unsigned>(mode), static_cast<unsigned>(wanted));
                unlike.push_back(text);
            }
        }
    }
    return unlike;
}

} // namespace doc_steps
