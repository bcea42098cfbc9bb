/*
 * Defines Document's defaulted copy, move and destroy operations here, where its recursive member
 * types are complete.
 */
#include "modelfile/document.h"

namespace tarvo {

Document::Document(const Document&) = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(const Document&) = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

}  // namespace tarvo
