// Steps a document gives, taken from it as a reader copies them: the code
// block between the lines `<!-- NAME -->` and `<!-- /NAME -->` of a
// Markdown file, its four-space indent removed.
#pragma once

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

} // namespace doc_steps
