// Update check and offer. Its code arrives with its feature; the page loads it already.
