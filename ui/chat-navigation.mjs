// Navigation between chat messages. Its code arrives with its feature; the page loads it already.
