// Holds the test programs' precompiled headers (GoogleTest's), which every test program reuses:
// parsed once per build instead of once per test source file.
