# The session tests run the stand-in data plane, and the FreeRADIUS helpers
# they share with the RADIUS tests use libcrypto as their oracle.
add_dependencies(test_gateway fernrelayd)
find_package(OpenSSL REQUIRED)
target_link_libraries(test_gateway PRIVATE OpenSSL::Crypto)
