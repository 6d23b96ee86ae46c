// Compiles the test binaries' shared precompiled header.
