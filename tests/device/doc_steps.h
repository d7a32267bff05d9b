// Steps a document gives, taken from it as a reader copies them: the code
// block between the lines `<!-- NAME -->` and `<!-- /NAME -->` of a
// Markdown file, its four-space indent removed.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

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

} // namespace doc_steps
