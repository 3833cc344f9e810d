// A test reader over an in-memory XML document.
#pragma once

#include <cstdio>
#include <string>

#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"

namespace testutil {

// An XML_PARSER over the text, positioned after the document's first tag.
struct XmlDoc {
    FILE* f;
    TEXT_STREAM ts;
    XML_PARSER xp;

    explicit XmlDoc(const std::string& text) : f(std::tmpfile()) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::rewind(f);
        ts.attach_file(f);
        xp.init(&ts);
        xp.get_tag();
    }
    ~XmlDoc() { std::fclose(f); }
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;
};

}  // namespace testutil
