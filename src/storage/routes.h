// The storage administration routes: reindex and quarantine of the files
// in the recording roots that no index row references (recovery.h).
#pragma once

#include <memory>

#include "base/log.h"
#include "http/router.h"
#include "http/server.h"
#include "httpsec/access.h"

namespace ovix::storage {

class Store;

// POST /api/admin/storage/reindex with a JSON body of at most 4096 bytes
// (empty: {}): "codec" (required, "h264" or "h265", trimmed, any case),
// "segment_duration_ms" / "segment_seconds" (assumed segment length, the
// milliseconds winning when positive), "allow_missing_init", "execute" (a
// dry run unless true). Answers the report as JSON, or 400 with the reason,
// 413 for a larger body, 500 with the error text of a failed scan. The scan
// runs on the request's context: a client that goes away stops it.
http::Handler ReindexHandler(std::shared_ptr<Store> store, log::Logger logger);
// POST /api/admin/storage/quarantine with {"execute":bool}; as above.
http::Handler QuarantineHandler(std::shared_ptr<Store> store, log::Logger logger);

// Registers both routes for the administrator. The handlers hold the store.
void RegisterRoutes(http::Router& router, const httpsec::Guards& guards,
                    std::shared_ptr<Store> store, log::Logger logger);

}  // namespace ovix::storage
