// UI actions requested by the agents. Its code arrives with its feature; the page loads it already.
