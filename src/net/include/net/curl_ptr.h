#pragma once

// Owning pointers for the libcurl objects this project holds.

#include <curl/curl.h>

#include "core/owned_ptr.h"

namespace tarvish::curl {

using Easy = OwnedPtr<CURL, curl_easy_cleanup>;
using HeaderList = OwnedPtr<curl_slist, curl_slist_free_all>;

}  // namespace tarvish::curl
