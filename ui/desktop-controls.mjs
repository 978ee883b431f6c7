// Run mode dialog and the computer-use badges. Its code arrives with its feature; the page loads it already.
