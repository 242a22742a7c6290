// SPDX-License-Identifier: MIT
// The credentials sent to the cache.
#ifndef CLIENT_HTTP_CREDENTIALS_H
#define CLIENT_HTTP_CREDENTIALS_H

#include "client/records.h"

// Proxy credentials (credentials.cpp). Takes --proxy-user's USER[:PASSWORD]
// text into settings.proxy_credentials, wiping a password given there from
// text; without one the password comes from CLIENT_PROXY_PASSWORD, else from
// a prompt on the terminal. Ends the run where there is none, or where the
// credentials cannot be sent.
void set_proxy_user(char *text, const char *argv0, RunSettings &settings);

#endif
