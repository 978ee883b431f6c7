// The chat workspace (VelkaChat, VelkaTaskRunner, VelkaProjectWizard). Its code arrives with its feature; the page loads it already.
