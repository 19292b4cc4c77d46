# Submission routes, job bodies, uploads and result bodies of vane-server.
add_library(melvane_server_jobs STATIC routes-submit.cpp job-bodies.cpp uploads.cpp multipart.cpp)
target_link_libraries(melvane_server_jobs PUBLIC melvane_server_core melvane_synth melvane_understand melvane_planning melvane_store
    melvane_audio httplib yyjson)
