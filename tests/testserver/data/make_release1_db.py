import socket, sys, time
port = int(sys.argv[1])
def conn():
    s = socket.create_connection(("127.0.0.1", port)); f = s.makefile("rb")
    def ask(line):
        s.sendall(line.encode("latin-1") + b"\r\n"); return f.readline().decode()
    return s, ask
names = ["HS 10.0V PSlope","HS 10.0V NSlope","HS 10.0V Center","HS 10.0V Offset","HS 1.00V PSlope","HS 1.00V NSlope","HS 1.00V Center","HS 1.00V Offset","HS 0.10V PSlope","HS 0.10V NSlope","HS 0.10V Center","HS 0.10V Offset","HS 0.01V PSlope","HS 0.01V NSlope","HS 0.01V Center","HS 0.01V Offset","HR 10.0V PSlope","HR 10.0V NSlope","HR 10.0V Center","HR 10.0V Offset","HR 1.00V PSlope","HR 1.00V NSlope","HR 1.00V Center","HR 1.00V Offset","HR 0.10V PSlope","HR 0.10V NSlope","HR 0.10V Center","HR 0.10V Offset","HR 0.01V PSlope","HR 0.01V NSlope","HR 0.01V Center","HR 0.01V Offset","DAC0 Slope","DAC0 Offset","DAC1 Slope","DAC1 Offset","Temp Slope","Temp Offset","IS 10uA","IS 200uA","I Bias"]
nom = [0.00031580578,-0.0003158058,33523.0,-10.586956522,3.1580578e-05,-3.15806e-05,33523.0,-1.0586956522,3.158058e-06,-3.1581e-06,33523.0,-0.1058695652,3.15806e-07,-3.158e-07,33523.0,-0.0105869565]*2+[13200.0,100.0,13200.0,100.0,-92.6,467.6,1e-05,0.0002,1.5e-08]
def cal(dev, scale, nanhr=False):
    pts = []
    for i,(n,v) in enumerate(zip(names, nom)):
        pts.append("%s:%s" % (n, "nan" if (nanhr and 16 <= i <= 31) else "%.09f" % (v*scale)))
    pts += ["Meter Name: HEWLETT-PACKARD,34401A,0,11-5-2", "Meter Serial: CAL 2024-03"]
    return "cal 0x%016x {%s}" % (dev, ";".join(pts))
good = ["TKtestQ5 Version : Passed : TKM 1.0300", "Open Tavrick : Passed : Q5-Pro", "Serial Number : Passed : 470010002", "Vmux : Passed : Vm+ 12.01 V; Vm- -12.02 V : ok", "Report Calibraion : Passed : Sent 43 cal points. "]
s, ask = conn()
print(ask("ID TKTestQ5 0.65 TKTJ:00001702 PW:3C61E92F"))
print(ask("serial")); print(ask("mac"))
print(ask(cal(470010002, 1.001)))
print(ask("test 0x%016x {%s}" % (470010002, ";".join(good))))
time.sleep(1.1)
print(ask("serial")); print(ask("mac"))
fatal = ["TKtestQ5 Version : Passed : TKM 1.0300", "Open Tavrick : Passed : Q5", "Serial Number : Passed : 470010003", "Vs and Current : Fatal : Vs 4.1 V out of range", "Update Calibration Log : Passed : Data written"]
print(ask(cal(470010003, 0.999, True)))
print(ask("test 0x%016x {%s}" % (470010003, ";".join(fatal))))
s.close()
time.sleep(1.1)
s, ask = conn()
print(ask("ID TKTestQ5 0.65 TKTJ:00002000 PW:3C61E92F"))
print(ask("mac"))
print(ask("qtest 0x%016x {%s}" % (0, "Test DIO Operation : Passed : ;Analog Test : Error : DAC0 0.98 V")))
print(ask("test 0x%016x {}" % 470010002))
print(ask("test 0x%016x {garbage without rows}" % 470010003))
s.close()
