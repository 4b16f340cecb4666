// What the differential test builds its random files from: every
// reference text, the pieces they are made of, and bytes around them.
#pragma once

#include <string>

inline const std::string differential_pieces[] = {
    "&",          "#",   "1",      "3",      "9",
    "5",          ";",   "amp;",   "&amp;",  "&#",
    "139",        "155", "&#139;", "&#155;", "&amp;#139;",
    "&amp;#155;", "\n",  "\r\n",   "\r",     std::string(1, '\0'),
    "a",          "xyz", "\x8B",   "\x9B"};
