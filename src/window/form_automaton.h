#pragma once

// A set of byte strings as a trie with failure links (Aho-Corasick): one pass over a text finds, at each
// byte, the longest string of the set that ends there, each byte costing a bounded number of steps on
// average whatever the number of strings. The redaction finds a stored value's exact forms with it.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tillgrove::window
{

class FormAutomaton
{
  public:
    // State 0 is the start: nothing read yet begins a string of the set.
    explicit FormAutomaton(std::vector<std::string> const& strings);

    [[nodiscard]] bool empty() const { return nodes_.size() == 1; }

    // The state after `c` from `at`: the longest suffix of what was read that begins a string of the set.
    [[nodiscard]] std::uint32_t step(std::uint32_t at, unsigned char c) const
    {
        for (;;)
        {
            if (at == 0)
            {
                return root_[c];
            }
            if (auto const next = child(at, c); next != 0)
            {
                return next;
            }
            at = nodes_[at].fail;
        }
    }

    // The length of the longest string of the set that ends where `at` was reached; 0 when none does.
    [[nodiscard]] std::uint32_t longest(std::uint32_t at) const { return nodes_[at].longest; }

    // How many bytes read last lead to `at`: the longest end of the text read that begins a string.
    [[nodiscard]] std::uint32_t depth(std::uint32_t at) const { return nodes_[at].depth; }

  private:
    struct Node
    {
        std::vector<std::pair<unsigned char, std::uint32_t>> edges;
        std::uint32_t fail = 0;
        std::uint32_t longest = 0;
        std::uint32_t depth = 0;
    };

    [[nodiscard]] std::uint32_t child(std::uint32_t at, unsigned char c) const
    {
        for (auto const& [edge, next] : nodes_[at].edges)
        {
            if (edge == c)
            {
                return next;
            }
        }
        return 0;
    }

    std::vector<Node> nodes_;
    std::array<std::uint32_t, 256> root_{};
};

} // namespace tillgrove::window
