// Connection set-up of the agents in the settings. Its code arrives with its feature; the page loads it already.
