/*
 * Builds the automaton in two passes: a trie of the strings, where each node keeps its depth and a
 * node where a string ends keeps that length in longest, then a breadth-first pass that sets the
 * failure links and fills in longest from them. root_ copies the start state's edges, so step
 * never has to loop at state 0.
 */
#include "window/form_automaton.h"

namespace tillgrove::window
{

FormAutomaton::FormAutomaton(std::vector<std::string> const& strings)
{
    nodes_.emplace_back();
    for (auto const& text : strings)
    {
        std::uint32_t at = 0;
        for (auto const byte : text)
        {
            auto const c = static_cast<unsigned char>(byte);
            auto next = child(at, c);
            if (next == 0)
            {
                next = static_cast<std::uint32_t>(nodes_.size());
                Node node;
                node.depth = nodes_[at].depth + 1;
                nodes_.push_back(std::move(node));
                nodes_[at].edges.emplace_back(c, next);
            }
            at = next;
        }
        // The node where a string ends records that string's length, which is the node's depth.
        nodes_[at].longest = nodes_[at].depth;
    }
    for (auto const& [c, next] : nodes_[0].edges)
    {
        root_[c] = next;
    }
    // Breadth first, so each node's failure link (the longest proper suffix that is in the trie) is
    // known before its children's.
    std::vector<std::uint32_t> queue;
    for (auto const& [c, next] : nodes_[0].edges)
    {
        queue.push_back(next);
    }
    for (std::size_t i = 0; i < queue.size(); ++i)
    {
        auto const at = queue[i];
        for (auto const& [c, next] : nodes_[at].edges)
        {
            auto const fail = at == 0 ? 0 : step(nodes_[at].fail, c);
            nodes_[next].fail = fail == next ? 0 : fail;
            // A node where no string ends takes the longest match of its failure target, which the
            // breadth-first order has already finished. For example, with "abc" and "b", node "ab"
            // fails to "b" and gets longest 1.
            if (nodes_[next].longest == 0)
            {
                nodes_[next].longest = nodes_[nodes_[next].fail].longest;
            }
            queue.push_back(next);
        }
    }
}

} // namespace tillgrove::window
