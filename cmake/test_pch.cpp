// The translation unit that builds the test binaries' shared precompiled
// header (see quorle_test_pch_target in QuorleTest.cmake).
