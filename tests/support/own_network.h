#pragma once

namespace tillgrove::test
{

// For a test that must take one of Tillgrove's fixed ports on 127.0.0.1 (3101, 3110, 3111), which an
// installed Tillgrove or anything else may hold on this machine. Its first line:
//     if (!test::in_own_network()) { return; }
// In the test executable as ctest starts it, runs this same test again in a child of this executable
// inside a network namespace of its own (scripts/own-network.sh), fails the test with the child's
// output unless the child ran it and it passed, and gives false; in that child gives true.
[[nodiscard]] bool in_own_network();

} // namespace tillgrove::test
