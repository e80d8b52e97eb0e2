#pragma once

// The server's page about the publisher's bundle: what is installed for each provider,
// and what the feed last did, with a stale or failing feed said in words.

#include <string>

#include "bundle_feed.h"
#include "bundle_install.h"
#include "ledger_pages.h"
#include "options.h"

namespace tarvish::server {

struct BundlePageView {
    bool publisher_key_given = false;
    std::string publisher_key;
    Result<std::optional<BundleIndex>> installed = std::optional<BundleIndex>();
    std::string today;
    FeedStatus feed;
};

BundlePageView bundle_page_view(const Options& options);

std::string render_bundle_page(const PageContext& context, const BundlePageView& view);

}  // namespace tarvish::server
