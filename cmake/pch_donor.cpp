// Compiles the precompiled headers of cmake/qv.cmake (qv_pch_lib, qv_pch_test) once per tree.
// Nothing links qv_pch_lib; qv_pch_test is a program of its own.
int main() { return 0; }
