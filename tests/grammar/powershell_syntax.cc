/*
 * Parses a PowerShell script with the tree-sitter PowerShell grammar and reports the first error
 * or missing node it finds, searching the tree depth-first in document order. The message gives
 * the node's start row and column and up to 60 bytes of its text.
 */
#include "tests/grammar/powershell_syntax.h"

#include <tree_sitter/api.h>

#include <memory>

extern "C" const TSLanguage* tree_sitter_powershell(void);

namespace orvak::testing {
namespace {

// The first node, in document order, that is an error or a node the parser had to invent.
std::optional<TSNode> FirstError(TSNode node) {
  if (ts_node_is_error(node) || ts_node_is_missing(node)) return node;
  // A subtree with no error flag is skipped whole. When a flagged node has no error among its
  // children, the node itself is reported.
  if (!ts_node_has_error(node)) return std::nullopt;
  for (uint32_t i = 0; i < ts_node_child_count(node); ++i) {
    if (auto found = FirstError(ts_node_child(node, i))) return found;
  }
  return node;
}

}  // namespace

std::optional<std::string> PowerShellSyntaxError(std::string_view script) {
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
  // Fails when the grammar was built for a tree-sitter runtime version this library does not
  // accept.
  if (!ts_parser_set_language(parser.get(), tree_sitter_powershell())) return "the grammar does not fit the runtime";
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
      ts_parser_parse_string(parser.get(), nullptr, script.data(), static_cast<uint32_t>(script.size())), ts_tree_delete);
  if (!tree) return "the parser gave up";
  TSNode root = ts_tree_root_node(tree.get());
  auto error = FirstError(root);
  if (!error) return std::nullopt;
  TSPoint at = ts_node_start_point(*error);
  uint32_t begin = ts_node_start_byte(*error), end = ts_node_end_byte(*error);
  // The excerpt is cut at 60 bytes, so a large error node still gives a one-line message.
  std::string excerpt(script.substr(begin, std::min<uint32_t>(end - begin, 60)));
  // tree-sitter counts rows and columns from zero, and the message counts from one.
  return std::string(ts_node_is_missing(*error) ? "missing " : "error ") + "at line " + std::to_string(at.row + 1) +
         ", column " + std::to_string(at.column + 1) + ": \"" + excerpt + "\"";
}

}  // namespace orvak::testing
