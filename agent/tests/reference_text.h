// A text as the agent's record walk and escaping give it, done the plain
// way, one byte at a time: what the tests and the fuzz target hold the
// messages against byte for byte.
#ifndef AGENT_TESTS_REFERENCE_TEXT_H
#define AGENT_TESTS_REFERENCE_TEXT_H

#include <string>

inline std::string referenceText(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\'')
            out += '_';
        else if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r'))
            out += ' ';
        else if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += static_cast<char>(c);
    }
    return out;
}

#endif
