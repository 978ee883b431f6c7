// MCP drafts proposed in the chat. Its code arrives with its feature; the page loads it already.
