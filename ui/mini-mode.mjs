// Mini mode bar and chat list. Its code arrives with its feature; the page loads it already.
