// Hosts the precompiled header that every test program shares (cmake/areas.cmake); its main is
// the test harness's.
