// Entry points of the three drivers (chosen by sqldb::Connect).
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "sqldb/sqldb.h"

namespace sqldb::internal {

base::Result<std::unique_ptr<Conn>> ConnectMySQL(const base::Context& ctx, const ConnectOptions& opts);
base::Result<std::unique_ptr<Conn>> ConnectPostgres(const base::Context& ctx, const ConnectOptions& opts);
base::Result<std::unique_ptr<Conn>> ConnectODBC(const base::Context& ctx, const ConnectOptions& opts);

}  // namespace sqldb::internal
