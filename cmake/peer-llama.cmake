# Test-only peer: the release tree's llama library built on our ggml targets,
# for comparisons of the text encoder with an established Qwen3 engine.
# Linked only into test and benchmark programs, never into our programs.
function(llama_add_compile_flags)
endfunction()
set(LLAMA_VERSION "peer")
set(LLAMA_BUILD_COMMIT "release")
set(LLAMA_VERSION_BASE "0.0.0")
set(LLAMA_VERSION_MAJOR 0)
add_subdirectory("${MELVANE_DEPS_DIR}/release/src" "${CMAKE_BINARY_DIR}/_llama" EXCLUDE_FROM_ALL)
add_library(melvane_peer_llama INTERFACE)
target_link_libraries(melvane_peer_llama INTERFACE llama)
target_compile_definitions(melvane_peer_llama INTERFACE MELVANE_PEER=1)
