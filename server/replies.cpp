// The JSON replies every route shares.

#include "server.h"

#include "httplib.h"
#include "yyjson.h"

#include <cstdlib>

// A compact {"key":"value"} object.
std::string server_json_object1(const char * key, const char * value) {
    yyjson_mut_doc * doc  = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val * root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    // yyjson keeps pointers to key and value rather than copies, so both must outlive the write
    // below.
    yyjson_mut_obj_add_str(doc, root, key, value);
    char *      text = yyjson_mut_write(doc, 0, nullptr);
    // The writer gives null when it refuses a text, ill-formed UTF-8 for example; the reply is
    // then an empty object, and free accepts the null.
    std::string out  = text ? text : "{}";
    free(text);
    yyjson_mut_doc_free(doc);
    return out;
}

void server_send_error(httplib::Response & res, int status, const char * message) {
    res.status = status;
    res.set_content(server_json_object1("error", message), "application/json");
}

void server_send_id(httplib::Response & res, const std::string & id) {
    res.status = 200;
    res.set_content(server_json_object1("id", id.c_str()), "application/json");
}

