// The project page. Its code arrives with its feature; the page loads it already.
