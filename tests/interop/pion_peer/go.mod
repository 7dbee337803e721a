module grenlow/pion_peer

go 1.19
