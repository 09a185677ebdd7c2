#pragma once

// The names of the statistics flows, defined once so that the filter tree in the
// configuration and the code that counts agree. Each component makes its flow with MakeFlow
// and one of these names.
namespace Kestrova::StatisticLib::FlowNames {

// Live commands of each client request class: '+' 1 when a command is built, '-' 1 when it is
// destroyed.
inline constexpr char kReadFileCommand[] = "ReadFileCommand";
inline constexpr char kCreateFileCommand[] = "CreateFileCommand";
inline constexpr char kAppendFileCommand[] = "AppendFileCommand";
inline constexpr char kCloneFileCommand[] = "CloneFileCommand";
inline constexpr char kSparseFileCommand[] = "SparseFileCommand";
inline constexpr char kTruncateFileCommand[] = "TruncateFileCommand";
inline constexpr char kDeleteFileCommand[] = "DeleteFileCommand";
inline constexpr char kRenameFileCommand[] = "RenameFileCommand";
inline constexpr char kGetFileSizeCommand[] = "GetFileSizeCommand";
inline constexpr char kGetFileInfoCommand[] = "GetFileInfoCommand";
inline constexpr char kGetQuotaCommand[] = "GetQuotaCommand";
inline constexpr char kGetFileXInfoCommand[] = "GetFileXInfoCommand";
inline constexpr char kGetAllocationInfoCommand[] = "GetAllocationInfoCommand";
inline constexpr char kGetFileInfoListCommand[] = "GetFileInfoListCommand";
inline constexpr char kSwapFilesCommand[] = "SwapFilesCommand";
inline constexpr char kLockFileCommand[] = "LockFileCommand";
inline constexpr char kUnlockFileCommand[] = "UnlockFileCommand";
inline constexpr char kExtendedOpenCreateCommand[] = "ExtendedOpenCreateCommand";
inline constexpr char kHandshakeCommand[] = "HandshakeCommand";

// The front-end server itself: '+' 1 at its start, '-' 1 when it is destroyed.
inline constexpr char kServiceNameGateway[] = "ServiceName_Gateway";

// Live sockets: accepted and outgoing TCP sockets, server-side and client-side TLS streams.
inline constexpr char kTcpInbound[] = "TCP_Inbound";
inline constexpr char kTcpOutbound[] = "TCP_Outbound";
inline constexpr char kTlsIncoming[] = "TLS_Incoming";
inline constexpr char kTlsOutgoing[] = "TLS_Outgoing";

// '=' the number of incoming connections the connection manager holds; '=' 0 at its stop.
inline constexpr char kIncomingConnections[] = "IncomingConnections";

// '=' the nanoseconds from a request to the main metadata server to its answer.
inline constexpr char kMetadataResponseTime[] = "MetadataResponseTime";

// '=' milliseconds since the Unix epoch, fed by the statistics module itself just before each
// dump; it has no flow object.
inline constexpr char kTimestamp[] = "Timestamp";

}  // namespace Kestrova::StatisticLib::FlowNames
