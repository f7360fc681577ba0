// quovanta_mount_sql_mcp: the MCP connector an AI agent starts.
#include "mount-sql/src/bin/connector/connector.hpp"

int main(int argc, char** argv) { return mount_sql::bin::connector::main(argc, argv); }
