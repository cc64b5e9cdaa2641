// Well-formedness of one message: a run of elements, parsed under a root.
#ifndef AGENT_TESTS_XML_CHECK_H
#define AGENT_TESTS_XML_CHECK_H

#include <string>

// True when the text, wrapped in one root element, is well-formed XML;
// otherwise the parser's complaint is stored in error.
bool wellFormedElements(const std::string &text, std::string *error);

#endif
