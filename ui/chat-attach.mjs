// Pending attachments of the composer (VelkaAttach). Its code arrives with its feature; the page loads it already.
