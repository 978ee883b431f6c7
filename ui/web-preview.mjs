// Saved web previews (VelkaPreview). Its code arrives with its feature; the page loads it already.
