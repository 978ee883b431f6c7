// Credential sync between devices. Its code arrives with its feature; the page loads it already.
