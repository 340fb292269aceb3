// Parses arbitrary bytes as a configuration file and walks the whole XmlNode
// API over the tree: every lookup, every attribute and value conversion, the
// copies, printing, and appends into the same and into another document.
// A parse error is an expected outcome; anything a sanitizer sees is not.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "common/utils/xml_parser/xml_parser.h"

namespace {

// XmlNode reports missing children on std::cout/std::cerr; the fuzzer's own
// output must stay readable.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
};
NullBuffer g_null;

// Deep enough for any real configuration; the walk is recursive and the
// parser already bounds what it accepts.
constexpr int kMaxDepth = 64;
// Bounds the work per input (a flat file with thousands of elements).
constexpr int kMaxNodes = 512;

struct Walk {
  int nodes = 0;
  XmlNode sink;  // another document that receives deep copies

  void attrs(const XmlNode& n) {
    const auto all = n.getAllAttr();
    const auto sorted = n.getAllAttrMap();
    if (all.size() != sorted.size()) __builtin_trap();
    for (const auto& [key, value] : sorted) {
      if (n.getAttrString(key) != value) __builtin_trap();
      if (n.getAttrOrThrow(key) != value) __builtin_trap();
      if (n.getAttrDefault(key, "absent") != value) __builtin_trap();
      (void)n.getAttrDefault(key, std::string("absent"));
      (void)n.getAttrDefault(key, 7);
      (void)n.getAttrDefault(key, true);
      (void)n.getAttrDefault(key, 0.5f);
    }
    (void)n.getAttrString("");
    (void)n.getAttrDefault("id", static_cast<const char*>(nullptr));
    try {
      (void)n.getAttrOrThrow("no such attribute here");
    } catch (const std::runtime_error&) {
    }
  }

  void values(XmlNode& n, const std::string& child_name) {
    (void)n.getValueDefault(child_name, "def");
    (void)n.getValueDefault(child_name, std::string("def"));
    (void)n.getValueDefault(child_name, 3L);
    (void)n.getValueDefault(child_name, 3);
    (void)n.getValueDefault(child_name, 0.25);
    (void)n.getValueDefault("", static_cast<const char*>(nullptr));
  }

  void node(XmlNode n, int depth) {
    if (++nodes > kMaxNodes || depth > kMaxDepth) return;
    const std::string name = n.getNodeName();
    (void)n.getNodeValue();
    (void)n.isRoot();
    (void)n.getRoot().getNodeName();
    (void)n.getParent().getNodeName();
    attrs(n);

    XmlNode copy(n);
    XmlNode assigned;
    assigned = copy;
    XmlNode& alias = assigned;
    assigned = alias;  // self-assignment must change nothing
    if (assigned.getNodeName() != name) __builtin_trap();

    const bool any = n.hasChild("");
    if (any) (void)n.getChild("").getNodeName();
    const auto children = n.getChildren();
    if (any != !children.empty()) __builtin_trap();
    for (const auto& c : children) {
      const std::string cname = c.getNodeName();
      if (!cname.empty()) {
        if (!n.hasChild(cname)) __builtin_trap();
        if (n.getChild(cname).getNodeName() != cname) __builtin_trap();
        if (n.getChildren(cname).empty()) __builtin_trap();
        values(n, cname);
      }
      node(c, depth + 1);
    }
    (void)n.getChild("no-such-child").getNodeName();
    (void)n.print();

    // Appends change the shared document; they must keep every reader valid.
    if (!name.empty() && nodes < 32) {
      try {
        n.appendAttr("fz", 1.5f);
        n.appendAttr("fz", 2);
        n.appendAttr("fz", true);
        n.appendAttr("fz", std::string("x"));
        n.appendAttr("fz", static_cast<const char*>(nullptr));
        XmlNode added = n.appendChild("fz_child");
        added.appendAttr("k", "v");
        if (added.getParent().getNodeName() != name) __builtin_trap();
        XmlNode root = sink.getRoot();
        XmlNode copied = root.appendChild(n);
        (void)copied.print();
        if (copied.getNodeName() != name) __builtin_trap();
        (void)sink.appendChild(root, n);
      } catch (const std::runtime_error&) {
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(&g_null);
  std::cerr.rdbuf(&g_null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  XmlNode root;
  try {
    root.load(in);
  } catch (const std::exception&) {
    return 0;  // malformed XML and read errors are reported by exception
  }
  std::istringstream sink_text("<sink/>");
  Walk walk;
  walk.sink.load(sink_text);
  XmlNode top = root.getRoot();
  walk.node(top, 0);
  // Children outlive the node that loaded the document.
  std::vector<XmlNode> kept = top.getChildren();
  root.unload();
  for (auto& k : kept) (void)k.print();
  (void)root.getRoot().getNodeName();
  (void)root.print();
  return 0;
}
