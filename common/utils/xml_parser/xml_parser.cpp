/*
 * Loads XML text from a file or a stream into a RapidXML document and exposes it through XmlNode
 * value handles, which share ownership of the parsed document and its text buffer. Every load ends
 * in adopt_, which checks the size and scans nesting depth with tooDeepAt before RapidXML's
 * recursive parse. Only after the parse succeeds does it replace the node's document, so a failed
 * load keeps the previous one. Reads find children and attributes by exact name through the
 * helpers below and convert text in strtol/strtod style, falling back to the caller's default.
 * Appends copy every string into the document's pool with poolString, so the tree never points
 * into caller memory.
 */
#include "common/utils/xml_parser/xml_parser.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

// The Debian rapidxml_print.hpp has an unused parameter that -Wextra reports
// at instantiation; the header is not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "rapidxml_print.hpp"
#pragma GCC diagnostic pop

#include "utils/base/include/file_kind.h"

namespace {

using Node = rapidxml::xml_node<char>;
using Attr = rapidxml::xml_attribute<char>;
using Doc = rapidxml::xml_document<char>;

// RapidXML treats a name length of 0 as "measure with strlen", so every
// lookup compares explicit views instead of using its name overloads.
std::string_view nameOf(const Node* n) { return {n->name(), n->name_size()}; }
std::string_view nameOf(const Attr* a) { return {a->name(), a->name_size()}; }
std::string_view valueOf(const Node* n) { return {n->value(), n->value_size()}; }
std::string_view valueOf(const Attr* a) { return {a->value(), a->value_size()}; }

// Skips text and other non-element children; an empty name matches nothing, which is why
// getValueDefault with an empty name returns the default.
Node* findElement(const Node* parent, std::string_view name) {
  if (parent == nullptr || name.empty()) return nullptr;
  for (Node* c = parent->first_node(); c != nullptr; c = c->next_sibling()) {
    if (c->type() == rapidxml::node_element && nameOf(c) == name) return c;
  }
  return nullptr;
}

// An empty name stands for "any child node", text included.
Node* findChild(const Node* parent, std::string_view name) {
  if (parent == nullptr) return nullptr;
  // Only the empty-name case can return a text node; any other name goes through findElement and
  // yields elements only.
  return name.empty() ? parent->first_node() : findElement(parent, name);
}

Attr* findAttr(const Node* node, std::string_view key) {
  if (node == nullptr) return nullptr;
  for (Attr* a = node->first_attribute(); a != nullptr; a = a->next_attribute()) {
    if (nameOf(a) == key) return a;
  }
  return nullptr;
}

template <class Map>
Map collectAttrs(const Node* node) {
  Map out;
  if (node == nullptr) return out;
  for (const Attr* a = node->first_attribute(); a != nullptr; a = a->next_attribute()) {
    out.emplace(nameOf(a), valueOf(a));  // emplace keeps the first occurrence
  }
  return out;
}

// NUL-terminated copy in the document's pool: appended nodes must not point
// into caller-owned strings, and printing relies on the terminator.
char* poolString(Doc& pool, std::string_view s) {
  // allocate_string with a null source only reserves the bytes, so the copy and the terminator are
  // written here.
  char* p = pool.allocate_string(nullptr, s.size() + 1);
  // Skipped when empty because the view's data pointer may then be null, and memcpy with a null
  // pointer is undefined even for zero bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which is undefined behaviour.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<bool> parseFlag(std::string_view text) {
  // The whole value must equal one word, so "TRUE" matches but " true" or "truely" do not and fall
  // through to nullopt.
  for (std::string_view word : {"true", "1", "yes", "on"}) {
    if (equalsNoCase(text, word)) return true;
  }
  for (std::string_view word : {"false", "0", "no", "off"}) {
    if (equalsNoCase(text, word)) return false;
  }
  return std::nullopt;
}

// Leading number in the style of strtol/strtod; nullopt when there is none
// or it does not fit the result type.
std::optional<long> leadingLong(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  // Examples: "12abc" gives 12, "abc" leaves end at the start and gives nullopt, and
  // "99999999999999999999" sets ERANGE and gives nullopt.
  const long v = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return std::nullopt;
  return v;
}

template <class Real, Real (*Parse)(const char*, char**)>
std::optional<Real> leadingReal(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const Real v = Parse(text.c_str(), &end);
  if (end == text.c_str()) return std::nullopt;
  // Underflow still yields the nearest small value; only overflow is refused.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

float parseFloat(const char* s, char** end) { return std::strtof(s, end); }
double parseDouble(const char* s, char** end) { return std::strtod(s, end); }

// Where `offset` lies in `text`, as "line L, column C" (both 1-based; the
// column counts bytes).
std::string lineAndColumn(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
  // At offset 0 there is nothing before the offset to search, and offset - 1 would wrap around.
  const std::size_t newline = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  const std::size_t column = offset - (newline == std::string_view::npos ? 0 : newline + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool isXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Offset of the '<' of the first element nested deeper than `max_depth`, or
// npos. Reads markup the way RapidXML does with the default flags, so that
// every element it would descend into is counted: comments, CDATA, DOCTYPE
// (with its bracketed subset), processing instructions and closing tags open
// nothing, and quoted attribute values may hold '>' and '/'. Where the markup
// is malformed RapidXML stops at that point, so whatever this scan makes of
// the rest only errs towards counting more.
std::size_t tooDeepAt(std::string_view t, int max_depth) {
  constexpr std::size_t npos = std::string_view::npos;
  int depth = 0;
  std::size_t i = 0;
  // Moves past the next `end` at or after `from`; false when there is none.
  auto skipPast = [&](std::string_view end, std::size_t from) {
    const std::size_t e = t.find(end, from);
    if (e == npos) return false;
    i = e + end.size();
    return true;
  };
  // Example with max_depth 1: in "<a><b/></a>", "<a" raises depth to 1 and "<b" raises it to 2, so
  // 3 is returned. With max_depth 2, the "/>" of b drops depth back to 1, and "</a" drops it to 0.
  while ((i = t.find('<', i)) != npos) {
    const std::string_view at = t.substr(i);
    if (at.starts_with("<!--")) {
      if (!skipPast("-->", i + 4)) break;
    } else if (at.starts_with("<![CDATA[")) {
      if (!skipPast("]]>", i + 9)) break;
    } else if (at.starts_with("<?")) {
      if (!skipPast("?>", i + 2)) break;
    } else if (at.starts_with("<!DOCTYPE") && at.size() > 9 && isXmlBlank(at[9])) {
      int brackets = 0;
      std::size_t j = i + 10;
      for (; j < t.size(); ++j) {
        if (t[j] == '[') {
          ++brackets;
        } else if (t[j] == ']' && brackets > 0) {
          --brackets;
        } else if (t[j] == '>' && brackets == 0) {
          break;
        }
      }
      if (j >= t.size()) break;
      i = j + 1;
    } else if (at.starts_with("<!")) {
      if (!skipPast(">", i + 2)) break;
    } else if (at.starts_with("</")) {
      // Clamped at zero so that stray closing tags cannot make later elements look shallower than
      // they are.
      if (depth > 0) --depth;
      if (!skipPast(">", i + 2)) break;
    } else {
      if (++depth > max_depth) return i;
      std::size_t j = i + 1;
      for (; j < t.size() && t[j] != '>'; ++j) {
        if (t[j] == '"' || t[j] == '\'') {
          // Jumps to the matching quote, so '>' or '/' inside a value neither ends the tag nor
          // marks it self-closing; an unclosed quote ends the scan with npos.
          j = t.find(t[j], j + 1);
          if (j == npos) return npos;
        }
      }
      if (j >= t.size()) break;
      if (t[j - 1] == '/') --depth;  // <name .../> opens and closes at once
      i = j + 1;
    }
  }
  return npos;
}

// RapidXML's parse_error with the fault's line and column in its text. The
// buffer the original pointed into is released with the failed load, so
// where() is null.
class PositionedParseError : public rapidxml::parse_error {
 public:
  // Passes a null where() to the base class, because the text the fault pointed into no longer
  // exists once this is thrown.
  explicit PositionedParseError(std::string text)
      : rapidxml::parse_error("XML parse error", nullptr), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

std::string tooLargeText(std::uintmax_t bytes) {
  return "file of " + std::to_string(bytes) + " bytes exceeds the limit of " + std::to_string(XmlNode::kMaxBytes) +
         " bytes";
}

}  // namespace

XmlNode::XmlNode() = default;

XmlNode::XmlNode(std::string filename) { load(filename); }

XmlNode::XmlNode(std::istream& in) { load(in); }

XmlNode::XmlNode(rapidxml::xml_node<char>* node, rapidxml::xml_node<char>* rapid_root,
                 std::shared_ptr<rapidxml::xml_document<char>> ndoc, std::shared_ptr<rapidxml::file<char>> nfile,
                 XmlNode* rt) {
  // Leaves every member at its default, so the result refers to nothing.
  if (node == nullptr) {
    std::cout << "xmlparser cannot get node" << std::endl;
    return;
  }
  root = rt;
  // The root is recognised by pointer identity with the document's first element.
  is_root = (node == rapid_root);
  p_root = rapid_root;
  p_node = node;
  doc = std::move(ndoc);
  file = std::move(nfile);
}

XmlNode::XmlNode(rapidxml::xml_node<char>* node, rapidxml::xml_node<char>* rapid_root,
                 std::shared_ptr<rapidxml::xml_document<char>> ndoc, std::shared_ptr<rapidxml::file<char>> nfile)
    : XmlNode(node, rapid_root, std::move(ndoc), std::move(nfile), nullptr) {}

// The shared_ptr copies add owners of the same document and buffer; m_buffer, copied_docs and
// copied_files are not copied.
XmlNode::XmlNode(const XmlNode& other)
    : root(other.root),
      is_root(other.is_root),
      p_root(other.p_root),
      p_node(other.p_node),
      doc(other.doc),
      file(other.file) {}

// As with the copy constructor, m_buffer, copied_docs and copied_files of the target keep their
// current contents.
XmlNode& XmlNode::operator=(const XmlNode& other) {
  if (this == &other) return *this;
  root = other.root;
  is_root = other.is_root;
  p_root = other.p_root;
  p_node = other.p_node;
  doc = other.doc;
  file = other.file;
  return *this;
}

XmlNode::~XmlNode() = default;

void XmlNode::load(const std::string& filename) {
  // Refused before opening: a FIFO would block the open until a writer comes,
  // a device or a socket never ends.
  if (const std::string why = tovak::notRegularFile(filename); !why.empty()) {
    // notRegularFile returns an empty string for a regular file and otherwise a phrase that
    // completes "it ...".
    throw std::runtime_error("cannot open file " + filename + ": it " + why);
  }
  // Opened in binary mode so that the tellg after seeking to the end gives the size in bytes.
  std::ifstream in(filename, std::ios::binary);
  if (!in) std::cerr << "cannot open xml file: " << filename << std::endl;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size == 0) std::cerr << "xml file is empty" << std::endl;

  // Refused before reading: a configuration never needs this much, and the
  // whole file would otherwise be held in memory.
  if (size > 0 && static_cast<std::uintmax_t>(size) > kMaxBytes) {
    throw std::runtime_error(tooLargeText(static_cast<std::uintmax_t>(size)));
  }
  // rapidxml::file reopens and reads the file by name; adopt_ measures the buffer again, so a file
  // that grew after this check is still refused.
  adopt_(std::make_shared<rapidxml::file<char>>(filename.c_str()));
}

void XmlNode::load(std::istream& in) {
  const std::ios::fmtflags flags = in.flags();
  std::shared_ptr<rapidxml::file<char>> buffer;
  try {
    // Read at most one byte past the limit, so an endless stream is refused
    // instead of filling memory.
    if (in.fail()) throw std::runtime_error("error reading stream");
    std::string text;
    char chunk[64 * 1024];
    // The size is tested before each read, so reading stops once the limit is passed, at most one
    // 64 KiB chunk beyond it. A short final read still appends, because gcount stays positive
    // while read sets failbit at end of file.
    while (text.size() <= kMaxBytes && in.read(chunk, sizeof chunk).gcount() > 0) {
      text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    // Only badbit counts as a read error; failbit and eofbit are the normal end of the stream.
    if (in.bad()) throw std::runtime_error("error reading stream");
    if (text.size() > kMaxBytes) {
      throw std::runtime_error("stream exceeds the limit of " + std::to_string(kMaxBytes) + " bytes");
    }
    // The text is already bounded; rapidxml::file reads it from this string stream into its
    // NUL-terminated buffer, leaving the caller's stream untouched.
    std::istringstream bounded(std::move(text));
    buffer = std::make_shared<rapidxml::file<char>>(bounded);
  } catch (...) {
    // Restored on the exception path too, before rethrowing.
    in.flags(flags);
    throw;
  }
  in.flags(flags);
  if (buffer->size() <= 1) std::cerr << "xml file is empty" << std::endl;  // only the NUL
  adopt_(std::move(buffer));
}

void XmlNode::adopt_(std::shared_ptr<rapidxml::file<char>> buffer) {
  // The buffer holds the text plus its terminating NUL.
  const std::size_t size = buffer->size() > 0 ? buffer->size() - 1 : 0;
  if (size > kMaxBytes) throw std::runtime_error(tooLargeText(size));
  const std::string_view text(buffer->data(), size);
  // Runs before parsing, because RapidXML recurses once per element level and could exhaust the
  // stack on deep input.
  if (const std::size_t deep = tooDeepAt(text, kMaxDepth); deep != std::string_view::npos) {
    throw std::runtime_error("elements nested deeper than " + std::to_string(kMaxDepth) + " levels at " +
                             lineAndColumn(text, deep));
  }
  // Parsing in place overwrites parts of the buffer with terminators, so
  // the fault's line is counted on an untouched copy.
  const std::string original(text);
  // Parsed into a fresh document so that a failure leaves doc and file untouched; the locals are
  // released when the exception leaves.
  auto parsed = std::make_shared<Doc>();
  try {
    parsed->parse<0>(buffer->data());
  } catch (const rapidxml::parse_error& e) {
    const char* where = e.where<char>();
    // where() points into buffer->data(), so the difference is the byte offset of the fault. A
    // null where() is reported at the end of the text.
    const std::size_t offset = where == nullptr ? size : static_cast<std::size_t>(where - buffer->data());
    throw PositionedParseError(std::string(e.what()) + " at " + lineAndColumn(original, offset));
  }

  // Nothing on this node changes before this point, so every exception above leaves the previous
  // document in place.
  file = std::move(buffer);
  doc = std::move(parsed);
  m_buffer.clear();
  copied_docs.clear();
  copied_files.clear();
  // Null when the text held no element, for example an empty file; the node then refers to
  // nothing.
  p_node = doc->first_node();
  p_root = p_node;
  root = this;
  is_root = true;
}

// Dropping doc and file releases them only when no other handle still shares them.
void XmlNode::unload() {
  root = nullptr;
  m_buffer.clear();
  is_root = false;
  p_root = nullptr;
  p_node = nullptr;
  copied_docs.clear();
  copied_files.clear();
  doc.reset();
  file.reset();
}

// Passes along the loading node's link, so the root handle reports the same owner as this one.
XmlNode XmlNode::getRoot() const {
  if (p_root == nullptr) return XmlNode();
  return XmlNode(p_root, p_root, doc, file, root);
}

XmlNode XmlNode::getParent() const {
  if (p_node == nullptr) return XmlNode();
  Node* parent = p_node->parent();
  // RapidXML's document node is the parent of the root element; it is not exposed as an XmlNode,
  // so the root has no parent.
  if (parent == nullptr || parent->type() == rapidxml::node_document) return XmlNode();
  return XmlNode(parent, p_root, doc, file, root);
}

// is_root alone is not enough, because only p_node shows whether the node still refers to an
// element.
bool XmlNode::isRoot() const { return is_root && p_node != nullptr; }

bool XmlNode::hasChild(const std::string& childid) const { return findChild(p_node, childid) != nullptr; }

XmlNode XmlNode::getChild(const std::string& child_id) const {
  if (!hasChild(child_id)) std::cerr << "failed to get child:" << child_id << std::endl;
  // When no child matches, findChild gives null, and the element constructor prints its own
  // message and returns a node that refers to nothing.
  return XmlNode(findChild(p_node, child_id), p_root, doc, file, root);
}

std::vector<XmlNode> XmlNode::getChildren() const {
  std::vector<XmlNode> out;
  if (p_node == nullptr) return out;
  for (Node* c = p_node->first_node(); c != nullptr; c = c->next_sibling()) {
    out.emplace_back(c, p_root, doc, file, root);
  }
  return out;
}

std::vector<XmlNode> XmlNode::getChildren(std::string name) const {
  if (name.empty()) return getChildren();
  std::vector<XmlNode> out;
  // Starts at the first match, then walks every later sibling, keeping only elements with the same
  // name.
  for (Node* c = findElement(p_node, name); c != nullptr; c = c->next_sibling()) {
    if (c->type() == rapidxml::node_element && nameOf(c) == name) {
      out.emplace_back(c, p_root, doc, file, root);
    }
  }
  return out;
}

std::unordered_map<std::string, std::string> XmlNode::getAllAttr() const {
  return collectAttrs<std::unordered_map<std::string, std::string>>(p_node);
}

std::map<std::string, std::string> XmlNode::getAllAttrMap() const {
  return collectAttrs<std::map<std::string, std::string>>(p_node);
}

std::string XmlNode::getAttrOrThrow(const std::string& key) const {
  if (p_node == nullptr) {
    throw std::runtime_error("attribute '" + key + "' requested from a node that refers to no element");
  }
  const Attr* a = findAttr(p_node, key);
  if (a == nullptr) {
    // getNodeName is safe here, because p_node was checked above.
    throw std::runtime_error("attribute '" + key + "' missing on element " + getNodeName());
  }
  return std::string(valueOf(a));
}

std::string XmlNode::print() const {
  std::string out;
  // Flags 0 select RapidXML's indented output; the back_inserter appends each character to out.
  if (p_node != nullptr) rapidxml::print(std::back_inserter(out), *p_node, 0);
  return out;
}

std::string XmlNode::getAttrString(const std::string& key) const {
  const Attr* a = findAttr(p_node, key);
  return a != nullptr ? std::string(valueOf(a)) : std::string();
}

std::string XmlNode::getAttrDefault(const std::string& key, const char* def_value) const {
  if (const Attr* a = findAttr(p_node, key)) return std::string(valueOf(a));
  return def_value != nullptr ? std::string(def_value) : std::string();
}

std::string XmlNode::getAttrDefault(const std::string& key, std::string def_value) const {
  if (const Attr* a = findAttr(p_node, key)) return std::string(valueOf(a));
  return def_value;
}

std::string XmlNode::getAttrDefault(const std::string& key, char* def_value) const {
  return getAttrDefault(key, static_cast<const char*>(def_value));
}

int XmlNode::getAttrDefault(const std::string& key, int def_value) const {
  const Attr* a = findAttr(p_node, key);
  if (a == nullptr) return def_value;
  // Copied into a std::string so that atoi stops at the value's end even though the value is only
  // known by its length.
  return std::atoi(std::string(valueOf(a)).c_str());
}

bool XmlNode::getAttrDefault(const std::string& key, bool def_value) const {
  const Attr* a = findAttr(p_node, key);
  if (a == nullptr) return def_value;
  return parseFlag(valueOf(a)).value_or(def_value);
}

float XmlNode::getAttrDefault(const std::string& key, float def_value) const {
  const Attr* a = findAttr(p_node, key);
  if (a == nullptr) return def_value;
  // Examples: "2.5x" gives 2.5, "abc" gives def_value, and "1e50" overflows float and gives
  // def_value.
  return leadingReal<float, parseFloat>(std::string(valueOf(a))).value_or(def_value);
}

std::string XmlNode::getNodeName() const { return p_node != nullptr ? std::string(nameOf(p_node)) : std::string(); }

std::string XmlNode::getNodeValue() const { return p_node != nullptr ? std::string(valueOf(p_node)) : std::string(); }

std::string XmlNode::getValueDefault(const std::string& name, const char* def_value) const {
  if (const Node* c = findElement(p_node, name)) return std::string(valueOf(c));
  return def_value != nullptr ? std::string(def_value) : std::string();
}

std::string XmlNode::getValueDefault(const std::string& name, const std::string& def_value) const {
  if (const Node* c = findElement(p_node, name)) return std::string(valueOf(c));
  return def_value;
}

long XmlNode::getValueDefault(const std::string& name, long def_value) {
  const Node* c = findElement(p_node, name);
  if (c == nullptr) return def_value;
  return leadingLong(std::string(valueOf(c))).value_or(def_value);
}

int XmlNode::getValueDefault(const std::string& name, int def_value) {
  const Node* c = findElement(p_node, name);
  if (c == nullptr) return def_value;
  const std::optional<long> v = leadingLong(std::string(valueOf(c)));
  // This catches values that fit long but not int, such as "3000000000" where long is wider than
  // int.
  if (!v || *v < INT_MIN || *v > INT_MAX) return def_value;
  return static_cast<int>(*v);
}

double XmlNode::getValueDefault(const std::string& name, double def_value) {
  const Node* c = findElement(p_node, name);
  if (c == nullptr) return def_value;
  return leadingReal<double, parseDouble>(std::string(valueOf(c))).value_or(def_value);
}

void XmlNode::require_element_(const char* operation) const {
  // A node built by the four-argument constructor may carry a null doc; append operations need it
  // to allocate.
  if (p_node == nullptr || doc == nullptr || p_node->type() != rapidxml::node_element) {
    throw std::runtime_error(std::string("XmlNode::") + operation + ": node refers to no element");
  }
}

rapidxml::xml_node<char>* XmlNode::clone_(const rapidxml::xml_node<char>* src) const {
  // All strings are copied into this document's pool, so a source from another document can be
  // released afterwards; the node type is kept, so text children stay text.
  Node* copy = doc->allocate_node(src->type(), poolString(*doc, nameOf(src)), poolString(*doc, valueOf(src)),
                                  src->name_size(), src->value_size());
  for (const Attr* a = src->first_attribute(); a != nullptr; a = a->next_attribute()) {
    copy->append_attribute(doc->allocate_attribute(poolString(*doc, nameOf(a)), poolString(*doc, valueOf(a)),
                                                   a->name_size(), a->value_size()));
  }
  for (const Node* c = src->first_node(); c != nullptr; c = c->next_sibling()) {
    // Recurses once per level and appends in source order, so the copy keeps document order.
    copy->append_node(clone_(c));
  }
  return copy;
}

XmlNode XmlNode::appendChild(const std::string& name) {
  require_element_("appendChild");
  if (name.empty()) throw std::runtime_error("XmlNode::appendChild: empty element name");
  // The null value with size 0 gives the new element no text.
  Node* child = doc->allocate_node(rapidxml::node_element, poolString(*doc, name), nullptr, name.size(), 0);
  p_node->append_node(child);
  return XmlNode(child, p_root, doc, file, root);
}

XmlNode XmlNode::appendChild(XmlNode& child) { return appendChild(*this, child); }

XmlNode XmlNode::appendChild(XmlNode& parent, XmlNode& child) {
  require_element_("appendChild");
  parent.require_element_("appendChild (parent)");
  // Compares the shared documents by pointer, so `parent` must share this node's document; `child`
  // may belong to any document.
  if (parent.doc != doc) {
    throw std::runtime_error("XmlNode::appendChild: parent belongs to another document");
  }
  if (child.p_node == nullptr) {
    throw std::runtime_error("XmlNode::appendChild: child refers to no element");
  }
  // Cloned before linking, so appending a node to its own subtree terminates.
  Node* copy = clone_(child.p_node);
  parent.p_node->append_node(copy);
  return XmlNode(copy, p_root, doc, file, root);
}

void XmlNode::appendAttr(const std::string& name, const char* value) {
  appendAttr(name, value != nullptr ? std::string(value) : std::string());
}

void XmlNode::appendAttr(const std::string& name, const std::string& value) {
  require_element_("appendAttr");
  if (name.empty()) throw std::runtime_error("XmlNode::appendAttr: empty attribute name");
  p_node->append_attribute(
      doc->allocate_attribute(poolString(*doc, name), poolString(*doc, value), name.size(), value.size()));
}

void XmlNode::appendAttr(const std::string& name, float value) {
  char text[64];
  // Without a precision argument, to_chars writes the shortest text that reads back as the same
  // float, which fits well within 64 characters.
  const auto res = std::to_chars(std::begin(text), std::end(text), value);
  appendAttr(name, std::string(text, res.ptr));
}

void XmlNode::appendAttr(const std::string& name, int value) { appendAttr(name, std::to_string(value)); }

// The string literals select the const char* overload.
void XmlNode::appendAttr(const std::string& name, bool value) { appendAttr(name, value ? "true" : "false"); }
