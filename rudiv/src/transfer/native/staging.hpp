#pragma once
// The staging of an endpoint and its removal. Staging gives an endpoint a
// private IFS directory, an empty save file and an empty save or restore
// output file in QTEMP; whatever a step creates on a host is registered on the
// endpoint as soon as it may exist, and the removal at the end of every
// transfer deletes what is still registered, closes the file connection and
// ends the command job. The removal never fails: each problem becomes a
// warning that names what may be left on the host.
//
// Reports are read by copying a query's rows into a QTEMP table, exporting the
// table as a UTF-8 stream file into the staging directory and reading that file
// back with strict size checks; both artefacts are removed again.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/reports.hpp"

#include <set>
#include <string>
#include <vector>

namespace rudiv::transfer::native {

// "/tmp/zezuz-copy-<operation id>-<role>"
std::string staging_directory_for(const OperationRecord& record, const NativeEndpoint& endpoint);
// "<staging directory>/archive.savf"
zezuz::Result<std::string> staging_archive_path(const NativeEndpoint& endpoint);

// The staging directory, then `save_restore_outfile_step`.
base::async::Awaitable<zezuz::Result<void>> create_staging(NativeEndpoint& endpoint, OperationRecord& record,
                                                          const CancelFlag& cancel);
// The empty save file and the empty save (source) or restore output file of
// an endpoint in QTEMP, each registered for removal once created.
base::async::Awaitable<zezuz::Result<void>> save_restore_outfile_step(NativeEndpoint& endpoint, OperationRecord& record,
                                                                      const CancelFlag& cancel);
base::async::Awaitable<void> cleanup_staging(NativeEndpoint& endpoint, OperationRecord& record);

// Runs `query` into the QTEMP table `table`, exports it to the stream file
// `path` and reads that back; both artefacts are registered on the endpoint
// and left for the caller to remove.
base::async::Awaitable<zezuz::Result<std::string>> run_native_query(NativeEndpoint& endpoint, OperationRecord& record,
                                                                    std::string query, const std::string& table,
                                                                    const std::string& path);
// The bytes of the stream file that the rows of `query` were exported to;
// the table and the stream file are removed again.
base::async::Awaitable<zezuz::Result<std::string>> fetch_report_text(NativeEndpoint& endpoint, std::string query,
                                                                    OperationRecord& record);
// The save report (source) or restore report of the endpoint's output file.
base::async::Awaitable<zezuz::Result<NativeReport>> read_native_report(NativeEndpoint& endpoint, bool restore,
                                                                      const CopyRequest& request,
                                                                      const std::set<ObjectKey>& tolerated,
                                                                      OperationRecord& record);
// The report of the endpoint's own output file: the save report on the
// source endpoint, the restore report on any other.
base::async::Awaitable<zezuz::Result<NativeReport>> native_step(NativeEndpoint& endpoint, const CopyRequest& request,
                                                                const std::set<ObjectKey>& tolerated,
                                                                OperationRecord& record);

// The CL text that runs `sql` through RUNSQL (apostrophes doubled).
std::string runsql_command(std::string_view sql);

}  // namespace rudiv::transfer::native
