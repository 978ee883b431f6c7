// Model usage in the settings. Its code arrives with its feature; the page loads it already.
