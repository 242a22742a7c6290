// SPDX-License-Identifier: MIT
// The text of a request.
#ifndef CLIENT_HTTP_REQUEST_H
#define CLIENT_HTTP_REQUEST_H

#include "client/records.h"

// Request text (request.cpp): fails the run when it would not fit.
// With hide_credentials the Proxy-Authorization value reads <hidden>.
void compose_request(const RunSettings &settings, TextBuffer &request_text, bool hide_credentials = false);
// The same for another URL than the settings' (one of a list); false when
// the request does not fit.
bool compose_request_for(const RunSettings &settings, const char *url, TextBuffer &request_text,
                         bool hide_credentials = false);
void echo_request(const RunSettings &settings, const char *url, const TextBuffer &request_text);
// The request as messages show it: the credentials never (composed into
// shown where there are any).
const char *request_as_shown(const RunSettings &settings, const char *url, const TextBuffer &request_text,
                             TextBuffer &shown);
// The Host of a URL: its authority as the URL writes it, without user
// information; empty for a URL without one.
void url_host(const char *url, TextBuffer &host);

#endif
