// Project workspace helpers of the page. Its code arrives with its feature; the page loads it already.
