#pragma once

// The stand-in for the provider's export: what a click or an export request yields, in
// each of the ways a site may deliver its file.

#include <optional>
#include <string>
#include <string_view>

namespace tarvish::replay {

// Without the site's own scripts nothing tells how the site delivered its file, so every
// capture is replayed once for each way.
enum class Delivery {
    Blob,        // an object URL made from a Blob and a click on a[download]
    Fetch,       // a fetch of an export URL answered text/csv
    Attachment,  // a link to a file answered as an attachment, which the engine downloads
};

inline constexpr Delivery kDeliveries[] = {Delivery::Blob, Delivery::Fetch, Delivery::Attachment};

std::string_view delivery_name(Delivery delivery);
std::optional<Delivery> parse_delivery(std::string_view name);

// The synthetic export, byte for byte what the recorder must receive. The non-ASCII
// characters catch a script that re-encodes the file on its way.
inline constexpr std::string_view kStubCsv =
    "Date,Description,Amount,Currency\n"
    "2026-01-05,Caf\xC3\xA9 au lait,-3.20,EUR\n"
    "2026-01-06,Salary \xE2\x80\x94 January,2500.00,EUR\n";

// Paths of the stand-in that belong to the stub, never to the capture.
inline constexpr std::string_view kExportPath = "/__replay/export/transactions.csv";
inline constexpr std::string_view kClickedPath = "/__replay/clicked";

// The page script that stands in for the site's own: a click on any element yields the
// export by `delivery`, and the clicked element is told to the stand-in at kClickedPath.
std::string stub_script(Delivery delivery);

}  // namespace tarvish::replay
