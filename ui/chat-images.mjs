// Images in the chat (VelkaChatImages). Its code arrives with its feature; the page loads it already.
