// Notifications and toasts (VelkaNotify). Its code arrives with its feature; the page loads it already.
